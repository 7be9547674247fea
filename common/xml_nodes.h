// Namespace-aware helpers over pugixml nodes, shared by the SOAP client and
// the reference service. pugixml keeps xmlns attributes as plain attributes,
// so scopes are walked here rather than trusting prefixes: a peer may pick
// any prefix.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace ostrella::xml {

// "local" of "prefix:local" (the whole name without a prefix).
std::string_view localName(std::string_view qname);
// "prefix" of "prefix:local" ("" without a prefix).
std::string_view prefixOf(std::string_view qname);
// The namespace bound to `prefix` where `node` stands ("" when unbound).
std::string_view namespaceOf(pugi::xml_node node, std::string_view prefix);
// Returns whether `node` is the element `ns`:`local`.
bool is(pugi::xml_node node, std::string_view ns, std::string_view local);
// The first child element of `parent`, or an empty node.
pugi::xml_node firstElement(pugi::xml_node parent);
// The character data of `node` (all its text and CDATA children).
std::string textOf(pugi::xml_node node);

}  // namespace ostrella::xml
