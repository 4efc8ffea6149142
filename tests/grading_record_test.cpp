// The record a grading child sends its grader: it comes back as it was sent, and bytes that
// are not a whole record (a child cut off half-way) are refused, never read past.
#include <gtest/gtest.h>

#include <string>

#include "automation/grading_process.h"

namespace exboard {
namespace {

// Both tests build on this record, which gives them one step of each result, a negative exit
// status, quoted text and raw bytes to carry through.
GradeRecord sample() {
    GradeRecord r;
    r.program = "student/EXAM.COM";
    r.verdict = "fail";
    r.failed_step = "step 2 of 3";
    r.reason = "\"Exam9\" was not received within 1s";
    r.end = 123456789;
    r.time.cpu_ips = 25'000'000;
    r.time.tick_hz = 1000;
    r.time.uart_clock_hz = 1'843'200;
    r.exit_status = -7;
    // The failed step copies r.reason, so the reason has to be assigned before this list is built.
    r.steps = {{"step 1 of 3", GradeStep::Result::Passed, 0, 10, ""},
               {"step 2 of 3", GradeStep::Result::Failed, 10, 123456789, r.reason},
               {"step 3 of 3", GradeStep::Result::Skipped, 0, 0, ""}};
    // Only the second step gets points and the hidden flag; its neighbours keep their defaults, so
    // a value stored against the wrong step shows up in the comparison.
    r.steps[1].points = 7;
    r.steps[1].hidden = true;
    // The explicit length of 3 keeps the leading NUL; built from the literal alone, the string
    // would end there and be empty.
    r.last_lines = {"Exam2 -----", std::string("\0\x01\xFF", 3)};
    r.report = "exboard: failed in step 2 of 3\n";
    return r;
}

TEST(GradingRecord, ComesBackAsItWasSent) {
    const GradeRecord r = sample();
    GradeRecord back;
    ASSERT_TRUE(deserialize_record(serialize_record(r), back));
    EXPECT_EQ(back.program, r.program);
    EXPECT_EQ(back.verdict, r.verdict);
    EXPECT_EQ(back.failed_step, r.failed_step);
    EXPECT_EQ(back.reason, r.reason);
    EXPECT_EQ(back.end, r.end);
    EXPECT_EQ(back.time.cpu_ips, r.time.cpu_ips);
    EXPECT_EQ(back.time.tick_hz, r.time.tick_hz);
    EXPECT_EQ(back.time.uart_clock_hz, r.time.uart_clock_hz);
    EXPECT_EQ(back.exit_status, r.exit_status);
    // Fatal on a mismatch, because the loop indexes back.steps by the size of r.steps.
    ASSERT_EQ(back.steps.size(), r.steps.size());
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        EXPECT_EQ(back.steps[i].name, r.steps[i].name);
        EXPECT_EQ(back.steps[i].result, r.steps[i].result);
        EXPECT_EQ(back.steps[i].start, r.steps[i].start);
        EXPECT_EQ(back.steps[i].end, r.steps[i].end);
        EXPECT_EQ(back.steps[i].message, r.steps[i].message);
        EXPECT_EQ(back.steps[i].points, r.steps[i].points);
        EXPECT_EQ(back.steps[i].hidden, r.steps[i].hidden);
    }
    EXPECT_EQ(back.last_lines, r.last_lines);
    EXPECT_EQ(back.report, r.report);

    // back still holds -7 from the first round trip, so this passes only if reading a record
    // without an exit status clears the old one.
    GradeRecord none = sample();
    none.exit_status.reset();
    ASSERT_TRUE(deserialize_record(serialize_record(none), back));
    EXPECT_FALSE(back.exit_status);
}

TEST(GradingRecord, AnythingButAWholeRecordIsRefused) {
    const std::string bytes = serialize_record(sample());
    GradeRecord back;
    // Runs from the empty string up to one byte short of the whole record.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(deserialize_record(bytes.substr(0, n), back)) << "a record cut at byte " << n << " was taken";
    EXPECT_FALSE(deserialize_record(bytes + "x", back));
    // A length that promises more than there is: the program's name, just after the magic.
    std::string bad = bytes;
    // Index 14 is written out by hand from the serialized layout, so a change to the magic's size
    // or to the first field must be followed here. The total size stays the same; only the
    // promised length is wrong.
    bad[8 + 6] = '\x7F';
    EXPECT_FALSE(deserialize_record(bad, back));
}

}  // namespace
}  // namespace exboard
