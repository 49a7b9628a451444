#include "dcpageapl.h"

void PageSet::LoadPage(PageItem* page) {
    page->Owner(currentPage);
    currentPage = page;
    currentPage->Show();
}

void PageSet::Worker(char key) {
    if (key == ' ') key = lastKeyEntry;

    if (key == 'x') {
        if (currentPage != rootPage) currentPage = currentPage->Owner();
        currentPage->Show();
    } else if (key == ESC) {
        currentPage = const_cast<PageItem*>(rootPage);
        currentPage->Show();
    } else if (currentPage->Worker(key) == EC_FAIL) {
        // The worker may have loaded another page: show the one that is current now.
        currentPage->Show();
    }
    lastKeyEntry = key;
}
