#pragma once
// The share server's own answers on its root (the share list page, OPTIONS, the root
// multistatus) and the pieces every HTML page of the server is made of.
#include <optional>
#include <string>
#include <string_view>

#include "talk/src/webdav/front_hooks.h"
#include "talk/src/webdav/http_types.h"
#include "talk/src/webdav/served_shares.h"
#include "talk/src/webdav/share_access.h"

namespace torvane::talk {

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string html_escape(std::string_view text);
// One list item; all three texts are escaped here.
std::string render_list_row(std::string_view href, bool folder, std::string_view name, std::string_view meta);
// One multistatus response element of a collection.
std::string render_dav_entry(std::string_view href, std::string_view display_name);
// The whole page; title and footer are escaped here, crumb and list are HTML already. With a
// room share record the page is a project page with the host line.
std::string render_share_page(std::string_view title, std::string_view crumb_html, std::string_view list_html,
                              std::string_view footer, const RoomShareRecord* room);
// 200 with the page (no body for HEAD; the length stays that of the page).
HttpResponse html_answer(std::string page, bool head);

// The answer for any request on the server root.
HttpResponse root_answer(const HttpRequest& req, const ServedSharesPtr& served, const CallerIdentity& caller,
                         const ShareAccessTables& tables);

}  // namespace torvane::talk
