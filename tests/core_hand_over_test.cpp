// The text of a board reset's hand-over: what the restarting run writes reads back the same, and a
// record that is not exactly of its form is refused whole, whatever else the text holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/hand_over_text.h"

namespace {

using namespace host::app::handover;

// A text with the header, pid 42 and the end around `records`.
std::string With(const std::string& records) {
    return "vex2_app hand-over\npid 42\n" + records + "end\n";
}

// Descriptor 5 with device 2049 and inode 77, marked r as the run directory, like the first
// directory of the round-trip text.
const std::string kDir = "d 5 2049 77 r\n";

TEST(HandOverText, WhatIsWrittenReadsBackTheSame) {
    Text t;
    t.pid = 4242;
    t.dirs = {{5, 2049, 77, true}, {6, 2049, 78, false}};
    // The second file is an output with no kept descriptor (-1), a symbolic link with a target,
    // and a name that holds a 0xff byte and a space. A round trip shows such names survive the
    // text form unchanged.
    t.files = {{5, false, 9, 2049, 100, S_IFREG, "vex2_app.lock", ""},
               {6, true, -1, 2049, 101, S_IFLNK, "sci\xff line", "/dev/pts/3"}};
    t.fds = {{"sci1", 7}, {"sci3", 8}};
    Text back;
    std::string why;
    std::vector<std::string> refused;
    // The 4 is the hand-over's own descriptor, which none of the descriptors here use. Parse
    // returns true for an accepted text and fills why only when it returns false. refused collects
    // one entry per record it drops.
    ASSERT_TRUE(Parse(Format(t), 4, back, why, refused)) << why;
    EXPECT_TRUE(refused.empty()) << testing::PrintToString(refused);
    EXPECT_EQ(back.pid, 4242);
    ASSERT_EQ(back.dirs.size(), 2u);
    EXPECT_TRUE(back.dirs[0].runDir);
    EXPECT_EQ(back.dirs[1].ino, 78u);
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[0].kept, 9);
    EXPECT_EQ(back.files[1].name, "sci\xff line");
    EXPECT_EQ(back.files[1].target, "/dev/pts/3");
    EXPECT_TRUE(back.files[1].output);
    ASSERT_EQ(back.fds.size(), 2u);
    EXPECT_EQ(back.fds[1].key, "sci3");
    EXPECT_EQ(back.fds[1].fd, 8);
}

TEST(HandOverText, AMalformedRecordIsRefusedWhole) {
    // Each record after a good directory record (descriptor 5); the hand-over's own descriptor is 4.
    struct Case {
        const char* what;
        std::string record;
        const char* why;  // null: taken
    };
    // These are the fields after the kind, descriptor, output mark and kept descriptor. The type
    // is the decimal st_mode file-type value, so 32768 is S_IFREG, 16384 is S_IFDIR and 40960 is
    // S_IFLNK.
    const std::string name = " 2049 100 32768 6c6f636b -\n";  // DEV INO TYPE "lock", no target
    const Case cases[] = {
        {"a file", "f 5 - 9" + name, nullptr},
        {"a name that leaves its directory", "f 5 - -" " 2049 100 32768 2e2e2f782f79 -\n",
         "a name that is not one part of a path"},
        {"a name with a slash inside", "f 5 - - 2049 100 32768 612f62 -\n", "a name that is not one part of a path"},
        {"the name .", "f 5 - - 2049 100 16384 2e -\n", "a name that is not one part of a path"},
        {"the name ..", "f 5 - - 2049 100 16384 2e2e -\n", "a name that is not one part of a path"},
        {"an empty name", "f 5 - - 2049 100 32768 - -\n", "a name not in hexadecimal"},
        {"a name with a zero byte", "f 5 - - 2049 100 32768 6100 -\n", "a name not in hexadecimal"},
        {"uppercase hexadecimal", "f 5 - - 2049 100 32768 6C -\n", "a name not in hexadecimal"},
        {"a hexadecimal byte with a sign", "f 5 - - 2049 100 32768 -1 -\n", "a name not in hexadecimal"},
        {"an odd number of digits", "f 5 - - 2049 100 32768 6c6 -\n", "a name not in hexadecimal"},
        {"stdout kept", "f 5 - 1" + name, "a standard descriptor"},
        {"stderr kept", "f 5 - 2" + name, "a standard descriptor"},
        {"the directory's descriptor kept", "f 5 - 5" + name, "a descriptor taken already"},
        {"the hand-over's descriptor kept", "f 5 - 4" + name, "the hand-over's own descriptor"},
        {"in a directory not handed on", "f 6 - -" + name, "in no directory handed on"},
        {"text after the record", "f 5 - -" " 2049 100 32768 6c6f636b - more\n", "not nine fields"},
        {"two spaces", "f 5 -  -" + name, "not a record"},
        {"a sign", "f +5 - -" + name, "not a number"},
        {"a minus sign", "f 5 - -9" + name, "not a number"},
        {"a leading zero", "f 05 - -" + name, "not a number"},
        {"a number too big", "f 5 - 99999999999" + name, "not a number"},
        {"an output mark that is no mark", "f 5 x -" + name, "not o or -"},
        {"no file type", "f 5 - - 2049 100 12345 6c6f636b -\n", "not a file type"},
        {"a link without a target", "f 5 - - 2049 100 40960 6c6f636b -\n",
         "a target for what is not a link, or none for a link"},
        {"a directory again", kDir, "a descriptor taken already"},
        {"a second run directory", "d 6 2049 78 r\n", "a second run directory"},
        {"a role that is no role", "d 6 2049 78 x\n", "not r or -"},
        {"stdin as a directory", "d 0 2049 78 -\n", "a standard descriptor"},
        {"a binding's descriptor", "b sci1 7\n", nullptr},
        {"a binding's descriptor that is stderr", "b sci1 2\n", "a standard descriptor"},
        {"a key that is no key", "b SCI/1 7\n", "not a key"},
        {"a kind that is none", "x 5\n", "not a record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Text t;
        std::string why;
        std::vector<std::string> refused;
        // A bad record must not fail the whole text: Parse still returns true and only that record
        // is dropped.
        ASSERT_TRUE(Parse(With(kDir + c.record), 4, t, why, refused)) << why;
        ASSERT_EQ(t.dirs.size(), 1u);  // the good one
        // Subtracting one leaves out the good directory, so taken counts only what the record
        // under test added: 1 when it is accepted, 0 when it is refused. A refused record must
        // leave no partial entry behind.
        const size_t taken = t.dirs.size() - 1 + t.files.size() + t.fds.size();
        if (!c.why) {
            EXPECT_EQ(taken, 1u);
            EXPECT_TRUE(refused.empty()) << testing::PrintToString(refused);
            continue;
        }
        EXPECT_EQ(taken, 0u);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0], std::string("line 4: ") + c.why);
    }
}

TEST(HandOverText, ATextWithoutItsHeaderPidOrEndIsNone) {
    // Each text breaks the frame itself: the end is missing, the end has no newline, text follows
    // the end, the pid is negative, zero or followed by a space, the header is misspelt, or the
    // header comes after the pid.
    const std::string cases[] = {
        "",
        "vex2_app hand-over\npid 42\n",
        "vex2_app hand-over\npid 42\nend",
        "vex2_app hand-over\npid 42\nend\nmore\n",
        "vex2_app hand-over\npid -42\nend\n",
        "vex2_app hand-over\npid 42 \nend\n",
        "vex2_app hand-over\npid 0\nend\n",
        "vex2_app handover\npid 42\nend\n",
        "pid 42\nvex2_app hand-over\nend\n",
    };
    for (const std::string& text : cases) {
        Text t;
        std::string why;
        std::vector<std::string> refused;
        // Unlike a malformed record, each of these fails Parse as a whole, and it must also say
        // why.
        EXPECT_FALSE(Parse(text, 4, t, why, refused)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

}  // namespace
