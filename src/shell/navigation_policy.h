// Where the page's web view may go. The window is frameless and has no
// address bar or back button: whatever replaced the page would leave a blank
// window the user cannot close. So the view only ever shows the page's own
// document; links to the web leave through the URL opener instead. Called by
// the shell for every navigation the engine asks about.
#pragma once

#include <string_view>

namespace ql::shell {

// Whether `target` is the page's own document `page_document` (for example
// "app://localhost/index.html"): the address itself, or it with a fragment (a
// link to a place on the page). Another path, a query, another origin or
// scheme is not, even on the page's own origin.
bool is_page_document(std::string_view target, std::string_view page_document);

}  // namespace ql::shell
