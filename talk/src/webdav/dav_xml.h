#pragma once
// XML of WebDAV request and response bodies. Request bodies are parsed by libxml2 without
// network access, DTDs or entities: a body with a document type declaration is refused.
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

namespace torvane::talk {

struct XmlDocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// The parsed body, or null when it is not well-formed XML or declares a DTD.
XmlDocPtr parse_xml_body(std::string_view body);

// Text with &, <, > and " escaped.
std::string xml_escape(std::string_view text);

// The element serialized on its own: every namespace it uses is declared on it.
std::string serialize_element(const xmlNode* element);

// Element tests and walking.
std::string_view xml_ns(const xmlNode* n);    // namespace URI, "" for none
std::string_view xml_name(const xmlNode* n);  // local name
bool is_dav_element(const xmlNode* n, std::string_view name);
const xmlNode* first_element(const xmlNode* n);
const xmlNode* next_element(const xmlNode* n);
// Concatenated text content.
std::string xml_text(const xmlNode* n);

// <X:name xmlns:X="ns"/> and friends for properties of any namespace.
std::string prop_open_tag(std::string_view ns, std::string_view name);
std::string prop_close_tag(std::string_view ns, std::string_view name);
std::string prop_empty_tag(std::string_view ns, std::string_view name);

}  // namespace torvane::talk
