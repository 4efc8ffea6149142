// What every experiment has in common: the line buffer, the pause, the quit key and the texts
// used by more than one experiment.
#pragma once

#include "runtime/types.h"

constexpr u16 LINE_MAX = 70;    // most characters a line holds
constexpr i16 POLL_PAUSE = 50;  // delay_ticks argument after every poll: 51 ticks
constexpr u8 QUIT_KEY = 'q';    // ends an experiment when the line is empty

constexpr u16 LINE_BUF_SIZE = 100;
static_assert(LINE_MAX + 2 <= LINE_BUF_SIZE, "a full line, its terminator and a NUL must fit");

extern "C" {

// Lent to one line-collecting experiment at a time; never cleared between them.
extern u8 line_buf[LINE_BUF_SIZE];

int run_experiments();
void run_exam_special();
void run_exam2();
void run_exam2a();
void run_exam1();
void run_exam1a();

}

// Texts used by more than one experiment (defined, and their byte counts checked, in
// shared.cpp).
extern const char TEXT_QUIT[];
extern const char TEXT_FAREWELL[];
extern const char FORMAT_CHAR[];
extern const char FORMAT_STRING[];
extern const char TEXT_NEWLINE[];
extern const char TEXT_SHOWN_AS_CAPITAL[];
extern const char TEXT_LED_PER_KEY[];
