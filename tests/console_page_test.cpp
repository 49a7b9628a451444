// The menu page framework: navigation keys, the repeated key, and what a page worker sees.
#include <gtest/gtest.h>

#include <string>

#include "dcpageapl.h"

namespace {

// Every page shows itself as <name>; every worker call is logged as name:key.
std::string gLog;
PageSet* gSet = nullptr;
PageItem* gPageA = nullptr;
PageItem* gPageB = nullptr;

void Print(const char* s) {
    gLog += std::string("<") + s + ">";
}

// Root: '1' loads A, '2' loads B and fails (so the new current page is shown), others fail.
ERROR_CODES_E RootWorker(char key) {
    gLog += std::string("R:") + key + " ";
    if (key == '1') gSet->LoadPage(gPageA);
    if (key == '2') gSet->LoadPage(gPageB);
    return key == '1' ? EC_SUCCESS : EC_FAIL;
}
// A: 'b' loads B, 'f' fails, everything else succeeds.
ERROR_CODES_E AWorker(char key) {
    gLog += std::string("A:") + key + " ";
    if (key == 'b') gSet->LoadPage(gPageB);
    return key == 'f' ? EC_FAIL : EC_SUCCESS;
}
ERROR_CODES_E BWorker(char key) {
    gLog += std::string("B:") + key + " ";
    return EC_SUCCESS;
}

struct Menu {
    PageItem root{"R", RootWorker, Print};
    PageItem a{"A", AWorker, Print};
    PageItem b{"B", BWorker, Print};
    PageSet set{&root};
    Menu() {
        gLog.clear();
        gSet = &set;
        gPageA = &a;
        gPageB = &b;
    }
    void Keys(const std::string& keys) {
        for (char k : keys) set.Worker(k);
    }
};

TEST(PageSetTest, KeySequences) {
    const char esc = ESC;
    struct Case {
        std::string keys;
        std::string log;
    };
    const Case cases[] = {
        {"", ""},          // nothing is shown before the first key
        {" ", "<R>"},      // a first space acts as ESC
        {"x", "<R>"},      // x at the root shows the root again
        {"1", "R:1 <A>"},  // a loaded page is shown once, by LoadPage
        {"1x", "R:1 <A><R>"},
        {std::string("1") + esc, "R:1 <A><R>"},
        {"x ", "<R><R>"},                                 // a space repeats x
        {std::string("1") + esc + " ", "R:1 <A><R><R>"},  // a space repeats ESC
        {"1 ", "R:1 <A>A:1 "},                            // the space hands the last key to the new page
        {"1f", "R:1 <A>A:f <A>"},                         // EC_FAIL shows the page again
        {"1f ", "R:1 <A>A:f <A>A:f <A>"},
        {"9", "R:9 <R>"},                  // a key the page does not handle
        {"X", "R:X <R>"},                  // upper-case X is no navigation key
        {"2", "R:2 <B><B>"},               // a failing worker's new page is shown
        {"1bxx", "R:1 <A>A:b <B><A><R>"},  // x goes back along the owners
        {"1b" + std::string(1, esc) + "x", "R:1 <A>A:b <B><R><R>"},
        {"\b\r", "R:\b <R>R:\r <R>"},  // backspace and enter reach the worker
    };
    for (const Case& c : cases) {
        Menu m;
        m.Keys(c.keys);
        EXPECT_EQ(gLog, c.log) << "keys \"" << c.keys << "\"";
    }
}

TEST(PageSetTest, OwnersFollowLoading) {
    Menu m;
    EXPECT_EQ(m.root.Owner(), nullptr);
    m.Keys("x");
    EXPECT_EQ(m.root.Owner(), nullptr);  // the root is never loaded
    m.Keys("1b");
    EXPECT_EQ(m.a.Owner(), &m.root);
    EXPECT_EQ(m.b.Owner(), &m.a);
    // After ESC the last key is ESC, so a space after it stays on the root.
    m.Keys(std::string(1, ESC) + " 1");
    EXPECT_EQ(m.a.Owner(), &m.root);
}

}  // namespace
