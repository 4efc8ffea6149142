// The polling experiments: one byte per loop turn from the serial unit's line status. Not in
// the entry routine's sequence, but part of the program: as external functions they are always
// linked in (the link does not collect unused sections).
#include "board/ports.h"
#include "board/regs.h"
#include "board/sio.h"
#include "board/tick.h"
#include "experiments/shared.h"
#include "runtime/chars.h"
#include "runtime/console.h"

namespace {

constexpr char TEXT_EXAM1_BANNER[] = "\n\nExam1 ----- Polling 을 사용합니다.";
static_assert(sizeof(TEXT_EXAM1_BANNER) - 1 == 36);

constexpr char TEXT_EXAM1A_BANNER[] = "\n\nExam1_A ----- Polling 을 사용합니다.";
static_assert(sizeof(TEXT_EXAM1A_BANNER) - 1 == 38);

constexpr char TEXT_SHOWN_AS_NEXT[] = "\n키보드를 누르면 누른 문자의 다음 문자가 표시됩니다.";
static_assert(sizeof(TEXT_SHOWN_AS_NEXT) - 1 == 52);

// Ends with two full stops.
constexpr char TEXT_ENTER_PRINTS_ALL[] =
    "\n엔터키를 누르면 여태까지 입력한 문자열을 모두 출력합니다..";
static_assert(sizeof(TEXT_ENTER_PRINTS_ALL) - 1 == 59);

}  // namespace

extern "C" {

[[gnu::used]] void run_exam1()
{
    printf(TEXT_EXAM1_BANNER);
    printf(TEXT_SHOWN_AS_CAPITAL);
    printf(TEXT_LED_PER_KEY);
    printf(TEXT_QUIT);

    sio_init_polled();
    for (;;) {
        if (sio_rx_ready()) {
            u8 c = static_cast<u8>(sio_rx_byte());
            // No line here, so every quit key counts.
            if (c == QUIT_KEY) {
                return;
            }
            printf(FORMAT_CHAR, to_upper(c));
            led_toggle();
        }
        delay_ticks(POLL_PAUSE);
    }
}

[[gnu::used]] void run_exam1a()
{
    printf(TEXT_EXAM1A_BANNER);
    printf(TEXT_SHOWN_AS_NEXT);
    printf(TEXT_LED_PER_KEY);
    printf(TEXT_ENTER_PRINTS_ALL);
    printf(TEXT_QUIT);

    sio_init_polled();
    u16 index = 0;
    for (;;) {
        if (sio_rx_ready()) {
            u8 c = static_cast<u8>(sio_rx_byte());
            if (c == QUIT_KEY && index == 0) {
                return;
            }
            if (c == LF || index >= LINE_MAX) {
                // CR is the terminator sio_tx_line ends a line at; the byte that ended the
                // line is not kept.
                printf(TEXT_NEWLINE);
                line_buf[index] = CR;
                line_buf[index + 1] = '\0';
                sio_tx_line(line_buf);
                index = 0;
            } else {
                line_buf[index++] = c;
                printf(FORMAT_CHAR, static_cast<u8>(c + 1));
            }
            led_toggle();
        }
        delay_ticks(POLL_PAUSE);
    }
}

}
