// The interrupt experiments: bytes collected by the receive handler, handled in batches once
// per loop turn.
#include "board/ports.h"
#include "board/regs.h"
#include "board/sio.h"
#include "board/tick.h"
#include "experiments/shared.h"
#include "runtime/chars.h"
#include "runtime/console.h"

namespace {

constexpr char TEXT_EXAM2_BANNER[] = "\n\nExam2 ----- Interrupt 를 사용합니다.";
static_assert(sizeof(TEXT_EXAM2_BANNER) - 1 == 38);

constexpr char TEXT_EXAM2A_BANNER[] = "\n\nExam2_A ----- Interrupt 를 사용합니다.";
static_assert(sizeof(TEXT_EXAM2A_BANNER) - 1 == 40);

// Ends with a space and no full stop: the sentence goes on in the next text.
constexpr char TEXT_ALL_CAPITALS[] = "\n키보드를 누르면 누른 문자가 모두 대문자로 표시되며 ";
static_assert(sizeof(TEXT_ALL_CAPITALS) - 1 == 52);

constexpr char TEXT_ENTER_SENDS_LINE[] =
    "\n엔터를 누르면 엔터를 누르기 이전까지의 문자열이 표시됩니다.\n";
static_assert(sizeof(TEXT_ENTER_SENDS_LINE) - 1 == 61);

}  // namespace

extern "C" {

void run_exam2()
{
    printf(TEXT_EXAM2_BANNER);
    printf(TEXT_SHOWN_AS_CAPITAL);
    printf(TEXT_LED_PER_KEY);
    printf(TEXT_QUIT);

    sio_init_interrupt();
    rx_count = 0;
    bool quit = false;
    for (;;) {
        u8 batch[RX_BUF_SIZE];
        u16 n = static_cast<u16>(sio_take_received(batch));
        if (n != 0) {
            for (u16 i = 0; i < n; ++i) {
                u8 c = batch[i];
                // No line here, so every quit key counts; the rest of the batch is dropped.
                if (c == QUIT_KEY) {
                    quit = true;
                    break;
                }
                printf(FORMAT_CHAR, to_upper(c));
            }
            // Once per batch, the batch that held the quit key included.
            led_toggle();
        }
        delay_ticks(POLL_PAUSE);
        if (quit) {
            return;
        }
    }
}

void run_exam2a()
{
    printf(TEXT_EXAM2A_BANNER);
    printf(TEXT_ALL_CAPITALS);
    printf(TEXT_ENTER_SENDS_LINE);
    printf(TEXT_QUIT);

    sio_init_interrupt();
    rx_count = 0;
    u16 index = 0;
    bool quit = false;
    for (;;) {
        u8 batch[RX_BUF_SIZE];
        u16 n = static_cast<u16>(sio_take_received(batch));
        for (u16 i = 0; i < n; ++i) {
            u8 c = batch[i];
            if (c == QUIT_KEY && index == 0) {
                quit = true;
                break;
            }
            if (c == CR || index >= LINE_MAX) {
                // The line goes straight out on the serial unit; what is left of the batch is
                // dropped with the byte that ended it.
                line_buf[index] = CR;
                line_buf[index + 1] = '\0';
                sio_tx_line(line_buf);
                index = 0;
                break;
            }
            line_buf[index++] = c;
            printf(FORMAT_CHAR, to_upper(c));
        }
        delay_ticks(POLL_PAUSE);
        if (quit) {
            return;
        }
    }
}

}
