// What the progress line of a long transcription says.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "progress.h"

using quill_cli::format_clock;
using quill_cli::progress_text;

// Checks the wording of the progress line and the speed measured from finished files. The clock
// cuts fractions off and shows 0:00 for negative or infinite times. progress_text chooses its
// sentence from the elapsed, audio and expected times: 30 s of an expected 120 give 25% and 1:30
// left, and an overrun stays at 99% until the file is done.
TEST(ProgressLine, ClockAndEveryStateOfTheLine) {
    EXPECT_EQ(format_clock(0), "0:00");
    EXPECT_EQ(format_clock(7.9), "0:07");
    EXPECT_EQ(format_clock(245), "4:05");
    EXPECT_EQ(format_clock(3730), "1:02:10");
    EXPECT_EQ(format_clock(-3), "0:00");
    EXPECT_EQ(format_clock(std::numeric_limits<double>::infinity()), "0:00");

    struct Case {
        double elapsed, duration, expected;
        bool done;
        const char *text;
    } cases[] = {
        {30, 3730, 120, false, "f: 25%, about 1:30 left (estimate; 1:02:10 of audio)"},
        {119.2, 3730, 120, false, "f: 99%, about 0:01 left (estimate; 1:02:10 of audio)"},
        {150, 3730, 120, false, "f: 99%, longer than estimated, 2:30 so far (1:02:10 of audio)"},
        {12, 3730, 0, false, "f: 0:12 so far (1:02:10 of audio)"},
        {12, -1, 0, false, "f: 0:12 so far (length not known in advance)"},
        {112, 3730, 120, true, "f: 100%, 1:02:10 of audio in 1:52"},
        {112, -1, 0, true, "f: 100%, done in 1:52"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progress_text("f", c.elapsed, c.duration, c.expected, c.done), c.text) << c.text;
}

TEST(ProgressLine, SpeedOfTheFilesDoneSoFar) {
    quill_cli::SpeedMeter meter;
    EXPECT_FALSE(meter.known());
    meter.add(-1, 2); // a recording of unknown length teaches nothing
    // Work that took no time is ignored too. Counted in, this minute would raise the result below
    // from 45 to 240 / 4 = 60.
    meter.add(60, 0);
    EXPECT_FALSE(meter.known());
    meter.add(60, 2);
    meter.add(120, 2);
    // 180 s of audio in 4 s of work: 180 / 4 = 45.
    EXPECT_DOUBLE_EQ(meter.speed(), 45);
}
