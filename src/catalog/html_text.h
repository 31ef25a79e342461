// The plain text of a product description written in HTML (Shopify's body_html, the CSV's
// Body (HTML)), for searching it.
#pragma once

#include <string>
#include <string_view>

namespace vantorell {

// Tags and comments become a space; the contents of <script> and <style> are dropped;
// character references (&amp;, &#8377;, &#x20B9;, and the named ones product copy uses)
// are decoded, an unknown or malformed one kept as written; runs of white space become one
// space, with none at either end. Never longer than the input; valid UTF-8 in gives valid
// UTF-8 out (a reference to a surrogate, zero or beyond U+10FFFF decodes to U+FFFD). Pure,
// any bytes accepted.
std::string html_to_text(std::string_view html);

}  // namespace vantorell
