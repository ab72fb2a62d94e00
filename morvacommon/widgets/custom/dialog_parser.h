#pragma once

// Reading of a dialog description file (namespace "cg/ui/custom") into its
// tree classes cg::ui::custom::Dialog, Button, CheckBox and Label, generated
// from dialog_schema.xsd.
//
// The document is parsed with namespaces on, entity references expanded,
// comments dropped and no validation; the classes then take what they know:
// a widget's members in any order (the first of each wins), buttons, check
// boxes and labels interleaved, and an unknown or repeated element ends the
// reading of the element that holds it without an error. Integers are
// trimmed and read up to the first character that cannot continue them
// (" 14\n" is 14, "12px" is 12); text that does not start a number reads 0.
//
// Description files are outside input: a document type declaration is
// refused, so no DTD is loaded, no entity is declared and no external entity
// is ever fetched.
//
// Threads: each call initialises the XML library before parsing and
// terminates it after, so only one thread of the process may read at a time.

#include <iosfwd>
#include <memory>

#include "morvacommon/widgets/custom/dialog_schema.h"

namespace cg::ui::custom {

// Returns the whole description or throws (never a partial result):
//   xsd::cxx::tree::parsing<char> ("instance document parsing failed", with
//     the parser's diagnostics) for text that is not well-formed, cannot be
//     decoded or has a document type declaration;
//   xsd::cxx::tree::unexpected_element<char> when the root is not Dialog in
//     "cg/ui/custom";
//   xsd::cxx::tree::expected_text_content<char> when a value holds an element.
// All derive from xml_schema::exception. `flags` and `properties` are those of
// the generated classes; schema validation never takes place.
std::unique_ptr<Dialog> parseDialog(std::istream& in, xml_schema::flags flags = 0,
                                    const xml_schema::properties& properties = xml_schema::properties());

}  // namespace cg::ui::custom
