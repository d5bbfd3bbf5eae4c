/*
 * Turns request bodies into libxml2 trees, walks them, and writes elements and property tags back
 * as text. The tree belongs to the XmlDocPtr from parse_xml_body; the node pointers and string
 * views that the walking helpers return point into it, so they must not outlive it. Names are
 * matched by namespace URI, while the tag builders choose prefixes of their own.
 */
#include "talk/src/webdav/dav_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <mutex>

namespace torvane::talk {

namespace {

xmlParserInputPtr no_external_entities(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// The entity loader is a process-wide libxml2 setting, so it is installed once, before the first
// parse here.
void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(no_external_entities);
  });
}

const char* as_char(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

}  // namespace

XmlDocPtr parse_xml_body(std::string_view body) {
  init_libxml();
  // This searches the raw bytes, so a body with this text inside a comment or CDATA section is
  // refused too.
  if (body.find("<!DOCTYPE") != std::string_view::npos) return nullptr;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return nullptr;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt, body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  // A namespace error such as an undeclared prefix still yields a document, hence the nsWellFormed
  // test. The flags live in the context and must be read before it is freed.
  bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed && !doc->intSubset && !doc->extSubset;
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  }
  return XmlDocPtr(doc);
}

// Apostrophes stay as they are, so an escaped value fits only in double-quoted attributes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Works on a deep copy in a scratch document, so the caller's tree stays unchanged while
// xmlReconciliateNs adds declarations. A failed copy or save gives an empty string.
std::string serialize_element(const xmlNode* element) {
  XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(element), doc.get(), 1);
  if (!copy) return {};
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  std::string out;
  if (save) {
    xmlSaveTree(save, copy);
    // Closing flushes the output, so it must come before the buffer is read.
    xmlSaveClose(save);
    out.assign(as_char(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
  }
  xmlBufferFree(buf);
  return out;
}

std::string_view xml_ns(const xmlNode* n) {
  return n && n->ns && n->ns->href ? std::string_view(as_char(n->ns->href)) : std::string_view();
}

std::string_view xml_name(const xmlNode* n) {
  return n && n->name ? std::string_view(as_char(n->name)) : std::string_view();
}

bool is_dav_element(const xmlNode* n, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && xml_ns(n) == "DAV:" && xml_name(n) == name;
}

const xmlNode* first_element(const xmlNode* n) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

const xmlNode* next_element(const xmlNode* n) {
  for (const xmlNode* c = n ? n->next : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

std::string xml_text(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? as_char(t) : "";
  if (t) xmlFree(t);
  return s;
}

// The D prefix is not declared here, so the enclosing XML must bind it to DAV:. An empty namespace
// writes xmlns="" to cancel an inherited default.
std::string prop_open_tag(std::string_view ns, std::string_view name) {
  if (ns == "DAV:") return "<D:" + std::string(name) + ">";
  if (ns.empty()) return "<" + std::string(name) + " xmlns=\"\">";
  return "<X:" + std::string(name) + " xmlns:X=\"" + xml_escape(ns) + "\">";
}

std::string prop_close_tag(std::string_view ns, std::string_view name) {
  if (ns == "DAV:") return "</D:" + std::string(name) + ">";
  if (ns.empty()) return "</" + std::string(name) + ">";
  return "</X:" + std::string(name) + ">";
}

std::string prop_empty_tag(std::string_view ns, std::string_view name) {
  if (ns == "DAV:") return "<D:" + std::string(name) + "/>";
  if (ns.empty()) return "<" + std::string(name) + " xmlns=\"\"/>";
  return "<X:" + std::string(name) + " xmlns:X=\"" + xml_escape(ns) + "\"/>";
}

}  // namespace torvane::talk
