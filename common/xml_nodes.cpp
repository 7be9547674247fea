// Namespace-aware helpers over pugixml nodes.
#include "common/xml_nodes.h"

namespace ostrella::xml {

// For "a:b:c" only the text after the first colon is kept, giving "b:c"; a name with no colon
// comes back whole.
std::string_view localName(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view prefixOf(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// Walks from `node` up through its ancestors and returns the first matching "xmlns" or
// "xmlns:prefix" attribute, so the nearest declaration wins over outer ones; non-element nodes
// such as the document node are skipped.
std::string_view namespaceOf(pugi::xml_node node, std::string_view prefix) {
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (auto n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

// With `ns` empty, an element whose prefix is bound nowhere also matches, because namespaceOf then
// returns "".
bool is(pugi::xml_node node, std::string_view ns, std::string_view local) {
  return node.type() == pugi::node_element && localName(node.name()) == local &&
         namespaceOf(node, prefixOf(node.name())) == ns;
}

pugi::xml_node firstElement(pugi::xml_node parent) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// Only direct children are read: text inside nested elements is not included.
std::string textOf(pugi::xml_node node) {
  std::string text;
  for (auto c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

}  // namespace ostrella::xml
