// The single-key menu: pages with a text and a key worker, and the page set that navigates them.
#pragma once
#include <stdint.h>

#include "exmapl.h"

const char ESC = 27;
const char BACKSPACE = 8;
const char ENTER = 13;

class PageItem {
public:
    PageItem(const char* pageLayout, ERROR_CODES_E (*pageWorker)(char key), void (*pagePrint)(const char* s))
        : owner(nullptr), layout(pageLayout), worker(pageWorker), print(pagePrint) {}

    void Owner(PageItem* page) { owner = page; }
    PageItem* Owner() { return owner; }
    void Show() { print(layout); }
    ERROR_CODES_E Worker(char key) { return worker(key); }

private:
    PageItem(const PageItem&);
    PageItem& operator=(const PageItem&);

    PageItem* owner;  // the page that was current when this one was last loaded
    const char* layout;
    ERROR_CODES_E (*worker)(char key);
    void (*print)(const char* s);
};

// One page is current. "x" goes back to the page it was loaded from, ESC to the root page, and a
// space repeats the last key; every other key goes to the current page's worker, and a worker that
// answers EC_FAIL gets its page shown again.
class PageSet {
public:
    explicit PageSet(PageItem* root) : rootPage(root), currentPage(root), lastKeyEntry(ESC) {}

    // Makes `page` current, remembering where it came from, and shows it.
    void LoadPage(PageItem* page);
    // Handles one key.
    void Worker(char key);

private:
    PageSet(const PageSet&);
    PageSet& operator=(const PageSet&);

    const PageItem* rootPage;
    PageItem* currentPage;
    char lastKeyEntry;  // the last effective key; never a space
};
