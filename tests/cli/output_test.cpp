// Output formats of the quill command, checked on hand-made word lists.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "output.h"

using namespace quill_cli;

namespace {

// Checks how recognised words become text, subtitles, JSON and tables. Each test builds a
// Transcription with make and word, whose times are seconds, and follows it through display_words,
// group_cues or segments_of to the renderers; cues carry milliseconds. render does the whole path
// for one format, while render_srt and render_vtt take cues that were grouped before. The expected
// strings are exact, so a change in spacing, rounding or numbering shows up here.
Transcription make(const std::string &transcript, std::vector<Word> words) { return {transcript, std::move(words)}; }

// A speaker of -1 means that none was assigned. The fixed confidence of 0.9 reappears as 0.900 in
// the word table.
Word word(const std::string &text, double start, double end, int32_t speaker = -1) {
    return {text, start, end, 0.9, speaker};
}

std::vector<std::string> cue_texts(const std::vector<Cue> &cues) {
    std::vector<std::string> texts;
    for (const Cue &cue : cues) texts.push_back(cue.text);
    return texts;
}

// Every cue starts no earlier than the previous one ends and lasts.
void expect_well_ordered(const std::vector<Cue> &cues) {
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_LT(cues[i].start_ms, cues[i].end_ms) << "cue " << i;
        // The first cue has no predecessor, and i - 1 would wrap round at 0 because i is unsigned.
        if (i > 0) {
            EXPECT_GE(cues[i].start_ms, cues[i - 1].end_ms) << "cue " << i;
        }
    }
}

} // namespace

TEST(CliOutputTest, DisplayWordsFollowTheTranscript) {
    struct Case {
        Transcription transcription;
        std::vector<std::string> display;
    } cases[] = {
        {make("Hello world. How are you?", {word("hello", 0, 0.4), word("world", 0.5, 0.9), word("how", 1.2, 1.4),
                                            word("are", 1.5, 1.6), word("you", 1.7, 1.9)}),
         {"Hello ", "world. ", "How ", "are ", "you?"}},
        // Entries shown only up to '#', in a language without spaces.
        {make("\xE4\xBB\x8A\xE6\x97\xA5\xE3\x81\xAF\xE3\x80\x82",
              {word("\xE4\xBB\x8A\xE6\x97\xA5#kyou", 0, 0.3), word("\xE3\x81\xAF", 0.3, 0.4)}),
         {"\xE4\xBB\x8A\xE6\x97\xA5", "\xE3\x81\xAF\xE3\x80\x82"}},
        // A transcript that does not hold the words falls back to the words.
        {make("something else", {word("alpha", 0, 0.3), word("beta", 0.4, 0.5)}), {"alpha ", "beta "}},
        {make("", {}), {}},
    };
    // When the words are found in the transcript, the pieces joined together give it back exactly:
    // each keeps the transcript's capitals, its punctuation and the space after it, and the last
    // one has no space to keep.
    for (const Case &c : cases) EXPECT_EQ(display_words(c.transcription), c.display) << c.transcription.transcript;
}

TEST(CliOutputTest, SentenceEnds) {
    // A closing quote or bracket and a trailing space may follow the stop. The last two entries
    // end in a three-byte UTF-8 mark, so looking at the final byte is not enough.
    for (const char *text : {"end. ", "why?", "stop!", "\"quoted.\" ", "(aside.)", "\xE3\x80\x82", "wait\xE2\x80\xA6"})
        EXPECT_TRUE(ends_sentence(text)) << text;
    // A stop inside a word, as in "3.5km", ends nothing, and neither does empty text.
    for (const char *text : {"word ", "comma, ", "", "3.5km"}) EXPECT_FALSE(ends_sentence(text)) << text;
}

TEST(CliOutputTest, CuesSplitAtSentencesPausesAndSpeakers) {
    // The gap between the sentences is just 0.1 s, so the split must come from the full stop and
    // not from a pause.
    Transcription sentences = make("One two. Three four.", {word("one", 0.0, 0.3), word("two", 0.35, 0.6),
                                                            word("three", 0.7, 1.0), word("four", 1.05, 1.3)});
    EXPECT_EQ(cue_texts(group_cues(sentences, false)), (std::vector<std::string>{"One two.", "Three four."}));

    // There is no punctuation here, and 1.4 s pass between "two" and "three": the pause alone
    // makes the cut.
    Transcription pause = make("one two three", {word("one", 0, 0.3), word("two", 0.4, 0.6), word("three", 2.0, 2.3)});
    std::vector<Cue> cues = group_cues(pause, false);
    EXPECT_EQ(cue_texts(cues), (std::vector<std::string>{"one two", "three"}));
    EXPECT_EQ(cues[0].start_ms, 0);
    EXPECT_EQ(cues[1].start_ms, 2000);
    // The word itself ends at 2.3 s. The cue is held to 2000 + 800 = 2800 ms, since no later cue
    // is in the way.
    EXPECT_EQ(cues[1].end_ms, 2800); // held for the minimum duration at the end

    // Neither a pause nor a full stop separates these words, so with the flag set the change from
    // speaker 0 to 1 is the one reason to cut.
    Transcription speakers =
        make("yes no maybe", {word("yes", 0, 0.2, 0), word("no", 0.3, 0.4, 1), word("maybe", 0.5, 0.8, 1)});
    cues = group_cues(speakers, true);
    EXPECT_EQ(cue_texts(cues), (std::vector<std::string>{"yes", "no maybe"}));
    EXPECT_EQ(cues[0].speaker, 0);
    EXPECT_EQ(cues[1].speaker, 1);
    // Without the flag the speaker tags are ignored and the same words form one cue.
    EXPECT_EQ(cue_texts(group_cues(speakers, false)), (std::vector<std::string>{"yes no maybe"}));
    // "yes" would be held until 800 ms, but the next cue starts at 300 ms, so the minimum duration
    // has to give way to the order.
    expect_well_ordered(cues);
}

TEST(CliOutputTest, LongSpeechIsCutIntoCuesWithinTheLimits) {
    Transcription long_run;
    for (int i = 0; i < 60; ++i) {
        // Words of nine characters with gaps of 0.05 s and no punctuation: nothing but the limits
        // can cut this run of about 18 s.
        long_run.words.push_back(word("syllable" + std::to_string(i % 10), i * 0.3, i * 0.3 + 0.25));
        long_run.transcript += (i ? " " : "") + long_run.words.back().text;
    }
    CueLimits limits;
    std::vector<Cue> cues = group_cues(long_run, false, limits);
    // An assertion, because with one uncut cue the checks in the loop would say little about where
    // cuts fall.
    ASSERT_GT(cues.size(), 3u);
    std::string rejoined;
    for (const Cue &cue : cues) {
        EXPECT_LE(text_length(cue.text), limits.max_characters + 1) << cue.text; // +1: the line break
        EXPECT_LE(cue.end_ms - cue.start_ms, static_cast<int64_t>(limits.max_duration * 1000)) << cue.text;
        size_t line_break = cue.text.find('\n');
        // A cue longer than one line must have been broken in two.
        if (text_length(cue.text) > limits.line_characters) {
            EXPECT_NE(line_break, std::string::npos) << cue.text;
        }
        // The break stands in place of a space, so putting the space back restores the spoken
        // text. A second break would stay in and make the comparison with the transcript fail.
        std::string flat = cue.text;
        if (line_break != std::string::npos) flat[line_break] = ' ';
        rejoined += (rejoined.empty() ? "" : " ") + flat;
    }
    EXPECT_EQ(rejoined, long_run.transcript); // no word lost or repeated
    expect_well_ordered(cues);
}

TEST(CliOutputTest, CueLinesHoldTheSpeakerLabel) {
    // Every line at most 42 characters, the "[Speaker N] " label included, and
    // at most two lines a cue, however the words fall.
    Transcription talk;
    const char *sizes[] = {"a", "word", "extraordinary", "of", "conversations", "we", "international"};
    for (int i = 0; i < 80; ++i) {
        // Steps of 5 modulo 7 reach all seven words in the order 0, 5, 3, 1, 6, 4, 2, so short and
        // long ones mix and line ends fall in different places.
        std::string text = sizes[(i * 5) % 7];
        talk.words.push_back(word(text, i * 0.2, i * 0.2 + 0.15, i < 40 ? 0 : 1));
        talk.transcript += (i ? " " : "") + text;
    }
    // The flag goes to both calls: grouping has to know of the labels to leave room for them, and
    // "[Speaker 1] " takes 12 of the 42 characters.
    for (bool labels : {false, true}) {
        std::string srt = render_srt(group_cues(talk, labels), labels);
        std::istringstream lines(srt);
        int text_lines = 0;
        for (std::string line; std::getline(lines, line);) {
            // A blank line closes a cue in SRT, so the count of text lines starts again.
            if (line.empty()) {
                text_lines = 0;
                continue;
            }
            // Skips the time line and the cue number. A line of digits alone can be nothing else,
            // as none of the spoken words is a number.
            if (line.find("-->") != std::string::npos || line.find_first_not_of("0123456789") == std::string::npos)
                continue;
            EXPECT_LE(text_length(line), 42u) << line;
            EXPECT_LE(++text_lines, 2) << srt;
        }
    }
}

TEST(CliOutputTest, SegmentsAreSentencesOrTurns) {
    // The speaker changes inside the first sentence, and the second speaker goes on across the
    // full stop and a pause of 1.4 s, so sentences and turns divide the words at different places.
    Transcription t = make("Hi there. Bye now", {word("hi", 0.0, 0.2, 1), word("there", 0.25, 0.6, 2),
                                                 word("bye", 2.0, 2.4, 2), word("now", 2.5, 2.9, 2)});
    std::vector<Segment> sentences = segments_of(t, false);
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[1].text, "Bye now");
    EXPECT_DOUBLE_EQ(sentences[1].start, 2.0);
    EXPECT_DOUBLE_EQ(sentences[1].end, 2.9);
    // By turns the cut falls after "Hi", and "there. Bye now" stays whole because both parts have
    // speaker 2.
    std::vector<Segment> turns = segments_of(t, true);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].text, "Hi");
    EXPECT_EQ(turns[1].text, "there. Bye now");
    EXPECT_EQ(turns[1].speaker, 2);

    // Just the opening capital goes; the one after the full stop stays.
    EXPECT_EQ(without_capitals(t).transcript, "hi there. Bye now");
    // The capital is kept when the word itself is spelled with one, as "I" is.
    EXPECT_EQ(without_capitals(make("I am", {word("I", 0, 0.1), word("am", 0.2, 0.3)})).transcript, "I am");
}

TEST(CliOutputTest, CueTimesStayOrderedForOddWordTimes) {
    // Zero-length, overlapping and out-of-order words still give playable cues.
    Transcription odd =
        make("a. b. c. d.", {word("a", 1.0, 1.0), word("b", 0.9, 1.2), word("c", 0.5, 0.4), word("d", -1.0, 0.1)});
    std::vector<Cue> cues = group_cues(odd, false);
    // Each word ends a sentence, so none may be merged or dropped to repair the times.
    ASSERT_EQ(cues.size(), 4u);
    expect_well_ordered(cues);
}

TEST(CliOutputTest, SubtitleFiles) {
    // 3661500 ms is 1 h + 1 min + 1 s + 500 ms. The separator is an argument because SRT writes a
    // comma before the milliseconds and WebVTT a point.
    EXPECT_EQ(format_timestamp(3661500, ','), "01:01:01,500");
    EXPECT_EQ(format_timestamp(7, '.'), "00:00:00.007");
    // A negative time becomes zero, as neither format can express one.
    EXPECT_EQ(format_timestamp(-5, '.'), "00:00:00.000");

    Transcription two =
        make("Hi there. Bye.", {word("hi", 0.032, 0.2, 0), word("there", 0.25, 0.6, 0), word("bye", 2.0, 2.9, 1)});
    std::vector<Cue> cues = group_cues(two, true);
    // "there" ends at 600 ms, but the cue is held for 800 ms from its start: 32 + 800 = 832. The
    // second cue already lasts 900 ms and keeps its own end.
    EXPECT_EQ(render_srt(cues, false), "1\n00:00:00,032 --> 00:00:00,832\nHi there.\n\n"
                                       "2\n00:00:02,000 --> 00:00:02,900\nBye.\n\n");
    // Tags count from 0 and the labels people read from 1, so tag 0 appears as Speaker 1.
    EXPECT_EQ(render_srt(cues, true), "1\n00:00:00,032 --> 00:00:00,832\n[Speaker 1] Hi there.\n\n"
                                      "2\n00:00:02,000 --> 00:00:02,900\n[Speaker 2] Bye.\n\n");
    EXPECT_EQ(render_vtt(cues, true), "WEBVTT\n\n00:00:00.032 --> 00:00:00.832\n<v Speaker 1>Hi there.\n\n"
                                      "00:00:02.000 --> 00:00:02.900\n<v Speaker 2>Bye.\n\n");
    // The header is written even without cues, so an empty recording still gives a valid WebVTT
    // file.
    EXPECT_EQ(render_vtt({}, false), "WEBVTT\n\n");
}

TEST(CliOutputTest, TextJsonAndWordTable) {
    Transcription two =
        make("Hi there. Bye.", {word("hi", 0.032, 0.2, 0), word("there", 0.25, 0.6, 0), word("bye", 2.0, 2.9, 1)});
    EXPECT_EQ(render(Format::text, two, false, "a.wav"), "Hi there. Bye.\n");
    EXPECT_EQ(render(Format::text, two, true, "a.wav"), "Speaker 1: Hi there.\nSpeaker 2: Bye.\n");
    // An empty transcript gives one empty line and no speaker label, even with speakers asked for.
    EXPECT_EQ(render(Format::text, make("", {}), true, "a.wav"), "\n");

    two.words[0].start = 0.0320000015; // float times widened to double
    two.words[0].confidence = 0.912345678;
    // Times are rounded to three decimals and confidences to four: 0.0320000015 is written as
    // 0.032 and 0.912345678 as 0.9123. The exact comparisons below would notice the digits left
    // over from the float.
    auto json = nlohmann::json::parse(render(Format::json, two, false, "dir/a.wav"));
    EXPECT_EQ(json["file"], "dir/a.wav");
    EXPECT_EQ(json["transcript"], "Hi there. Bye.");
    ASSERT_EQ(json["words"].size(), 3u);
    const auto &first = json["words"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 6u);
    EXPECT_EQ(first["word"], "hi");
    // "word" keeps the recogniser's spelling and "text" the transcript's, with its capital and
    // punctuation.
    EXPECT_EQ(first["text"], "Hi");
    EXPECT_EQ(json["words"][1]["text"], "there.");
    ASSERT_EQ(json["segments"].size(), 2u);
    EXPECT_EQ(json["segments"][0]["text"], "Hi there.");
    EXPECT_DOUBLE_EQ(json["segments"][0]["start"].get<double>(), 0.032);
    EXPECT_DOUBLE_EQ(json["segments"][0]["end"].get<double>(), 0.6);
    EXPECT_EQ(json["segments"][1]["text"], "Bye.");
    EXPECT_DOUBLE_EQ(first["start"].get<double>(), 0.032);
    EXPECT_DOUBLE_EQ(first["end"].get<double>(), 0.2);
    EXPECT_DOUBLE_EQ(first["confidence"].get<double>(), 0.9123);
    // Without speakers the key is still there, holding null, although this word has tag 0: readers
    // of the JSON find the same six keys either way.
    EXPECT_TRUE(first["speaker"].is_null());
    auto diarized = nlohmann::json::parse(render(Format::json, two, true, "a.wav"));
    EXPECT_EQ(diarized["words"][2]["speaker"], 1);
    // Text that is not valid UTF-8 still gives valid JSON.
    EXPECT_NO_THROW(nlohmann::json::parse(render(Format::json, make("bad \xFF byte", {}), false, "a.wav")));

    // The table shows the confidence to three places, numbers the speakers from 1 and uses the
    // recogniser's spelling: "hi", not "Hi".
    EXPECT_EQ(render(Format::words, two, true, "a.wav"), "   start      end  confidence  speaker  word\n"
                                                         "   0.032    0.200       0.912        1  hi\n"
                                                         "   0.250    0.600       0.900        1  there\n"
                                                         "   2.000    2.900       0.900        2  bye\n");
}

TEST(CliOutputTest, SpeakersAreLabelledInTheOrderTheyFirstSpeak) {
    // The engine numbers clusters its own way (0 is its non-speech cluster):
    // people should read "Speaker 1" for the first voice all the same.
    Transcription t = make("Hi there. Bye. Ok.", {word("hi", 0.0, 0.2, 3), word("there", 0.25, 0.6, 3),
                                                  word("bye", 2.0, 2.9, 1), word("ok", 4.0, 4.5, 3)});
    // Tag 3 is heard first and becomes Speaker 1, tag 1 becomes Speaker 2, and the return of tag 3
    // is Speaker 1 again.
    EXPECT_EQ(render(Format::text, t, true, "a.wav"), "Speaker 1: Hi there.\nSpeaker 2: Bye.\nSpeaker 1: Ok.\n");
    std::string srt = render(Format::srt, t, true, "a.wav");
    EXPECT_NE(srt.find("[Speaker 1] Hi there."), std::string::npos);
    EXPECT_NE(srt.find("[Speaker 2] Bye."), std::string::npos);
    EXPECT_NE(render(Format::vtt, t, true, "a.wav").find("<v Speaker 2>Bye."), std::string::npos);
    auto json = nlohmann::json::parse(render(Format::json, t, true, "a.wav"));
    EXPECT_EQ(json["words"][0]["speaker"], 3); // JSON keeps the engine's tags
    EXPECT_EQ(json["words"][2]["speaker"], 1);

    // A word without a speaker keeps -1 and uses up no number: the tags 3, -1, 1, 3 become 0, -1,
    // 1, 0.
    t.words[1].speaker = -1;
    Transcription ordered = speakers_in_order(t);
    std::vector<int32_t> tags;
    for (const Word &w : ordered.words) tags.push_back(w.speaker);
    EXPECT_EQ(tags, (std::vector<int32_t>{0, -1, 1, 0}));
}
