#pragma once

// The error and warning pages of the UI states: a CommonDialog from a
// ui/xml description with its labels filled.
//
// runModalPage returns once the page's own loop ends: the user closed it
// (its button events, or "ui_back", have been dispatched by then, and may
// already have replaced and deleted the calling state: check its alive
// token before touching it), or the application was told to quit. The page
// is gone when it returns.
//
// Threads: the player's main thread only.

#include <string>
#include <utility>
#include <vector>

using PageLabels = std::vector<std::pair<std::string, std::string>>;

// False when the dialog could not be made (logged "no enough memory").
bool runModalPage(const std::string& page, const PageLabels& labels, const char* function);
// Shows the page without waiting; it deletes itself when it closes.
bool showPage(const std::string& page, const PageLabels& labels, const char* function);
