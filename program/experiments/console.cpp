// The console experiment: keys through the operating system's console services.
#include "board/regs.h"
#include "board/tick.h"
#include "experiments/shared.h"
#include "runtime/chars.h"
#include "runtime/console.h"

namespace {

constexpr char TEXT_BANNER[] = "\n\nExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.";
static_assert(sizeof(TEXT_BANNER) - 1 == 63);

constexpr char TEXT_DIGITS_PLUS_FIVE[] =
    "\n문자는 그대로 표시하며 숫자를 치면 5를 더한 숫자가 표시됩니다.";
static_assert(sizeof(TEXT_DIGITS_PLUS_FIVE) - 1 == 63);

constexpr u8 DIGIT_RAISE = 5;

}  // namespace

extern "C" void run_exam_special()
{
    printf(TEXT_BANNER);
    printf(TEXT_DIGITS_PLUS_FIVE);
    printf(TEXT_QUIT);

    u16 index = 0;
    for (;;) {
        if (kbhit()) {
            u8 c = getch();
            if (c == QUIT_KEY && index == 0) {
                return;
            }
            if (c == LF || index >= LINE_MAX) {
                // The line is shown again in full; the byte that ended it is not kept.
                line_buf[index] = LF;
                line_buf[index + 1] = '\0';
                printf(FORMAT_STRING, reinterpret_cast<const char*>(line_buf));
                index = 0;
            } else {
                // A code plus 5, not a decimal sum: '5' becomes ':'.
                if (is_digit(c)) {
                    c = static_cast<u8>(c + DIGIT_RAISE);
                }
                line_buf[index++] = c;
                printf(FORMAT_CHAR, c);
            }
        }
        delay_ticks(POLL_PAUSE);
    }
}
