#include "experiments/shared.h"

extern "C" {

u8 line_buf[LINE_BUF_SIZE];

}

// Texts are EUC-KR bytes in the program (the compiler converts them from this UTF-8 source);
// each size is checked against the byte count the text must have.
constexpr char TEXT_QUIT[] = "\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\n";
static_assert(sizeof(TEXT_QUIT) - 1 == 50);

constexpr char TEXT_FAREWELL[] = "\n감사합니다.";
static_assert(sizeof(TEXT_FAREWELL) - 1 == 12);

constexpr char FORMAT_CHAR[] = "%c";
static_assert(sizeof(FORMAT_CHAR) - 1 == 2);

constexpr char FORMAT_STRING[] = "%s";
static_assert(sizeof(FORMAT_STRING) - 1 == 2);

constexpr char TEXT_NEWLINE[] = "\n";
static_assert(sizeof(TEXT_NEWLINE) - 1 == 1);

// Exam2 and Exam1.
constexpr char TEXT_SHOWN_AS_CAPITAL[] = "\n키보드를 누르면 누른 문자가 대문자로 표시됩니다.";
static_assert(sizeof(TEXT_SHOWN_AS_CAPITAL) - 1 == 49);

// Exam2, Exam1 and Exam1_A.
constexpr char TEXT_LED_PER_KEY[] = "\n키보드를 누를때마다 보드의 LED가 켜지고 꺼집니다.";
static_assert(sizeof(TEXT_LED_PER_KEY) - 1 == 50);
