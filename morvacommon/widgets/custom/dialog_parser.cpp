#include "morvacommon/widgets/custom/dialog_parser.h"

#include <istream>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/Wrapper4InputSource.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsd/cxx/tree/error-handler.hxx>
#include <xsd/cxx/xml/elements.hxx>
#include <xsd/cxx/xml/string.hxx>
#include <xsd/cxx/xml/dom/bits/error-handler-proxy.hxx>
#include <xsd/cxx/xml/sax/std-input-source.hxx>

namespace cg::ui::custom {

namespace {

// The reading configuration the generated classes expect, with everything
// that reaches outside the document switched off.
xml_schema::dom::unique_ptr<xercesc::DOMDocument> parseDocument(xercesc::InputSource& source,
                                                                xercesc::DOMErrorHandler& errors) {
    using namespace xercesc;
    const XMLCh ls[] = {chLatin_L, chLatin_S, chNull};
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(ls);
    xml_schema::dom::unique_ptr<DOMLSParser> parser(
        impl->createLSParser(DOMImplementationLS::MODE_SYNCHRONOUS, nullptr));
    DOMConfiguration* conf = parser->getDomConfig();
    conf->setParameter(XMLUni::fgDOMComments, false);
    conf->setParameter(XMLUni::fgDOMDatatypeNormalization, true);
    conf->setParameter(XMLUni::fgDOMEntities, false);
    conf->setParameter(XMLUni::fgDOMNamespaces, true);
    conf->setParameter(XMLUni::fgDOMElementContentWhitespace, false);
    conf->setParameter(XMLUni::fgDOMValidate, false);
    conf->setParameter(XMLUni::fgXercesSchema, false);
    conf->setParameter(XMLUni::fgXercesSchemaFullChecking, false);
    conf->setParameter(XMLUni::fgXercesLoadSchema, false);
    // A description needs no DTD: refusing the declaration also rules out
    // entity expansion bombs and external entities.
    conf->setParameter(XMLUni::fgDOMDisallowDoctype, true);
    conf->setParameter(XMLUni::fgXercesLoadExternalDTD, false);
    conf->setParameter(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    conf->setParameter(XMLUni::fgXercesUserAdoptsDOMDocument, true);
    conf->setParameter(XMLUni::fgDOMErrorHandler, &errors);

    Wrapper4InputSource wrap(&source, false);
    xml_schema::dom::unique_ptr<DOMDocument> doc;
    try {
        doc.reset(parser->parse(&wrap));
    } catch (const DOMLSException&) {
        // Reported through the error handler as well.
    }
    return doc;
}

const char kNamespace[] = "cg/ui/custom";

std::string transcode(const XMLCh* text) {
    return text ? xsd::cxx::xml::transcode<char>(text) : std::string();
}

// The decimal value the tree should see for an integer text: leading and
// trailing tab, line feed, carriage return and space trimmed, an optional
// sign and the digits up to the first other character. A text that starts
// no number, or whose number does not fit 32 bits, reads 0.
std::string canonicalInteger(const std::string& text) {
    size_t i = text.find_first_not_of("\t\n\r ");
    if (i == std::string::npos) return "0";
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return "0";
    }
    if (digits == 0) return "0";
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return "0";
    return std::to_string(value);
}

bool isIntegerMember(const std::string& name) {
    return name == "x" || name == "y" || name == "width" || name == "height" || name == "font-size";
}

bool inOurNamespace(const xercesc::DOMNode* node) { return transcode(node->getNamespaceURI()) == kNamespace; }

// The generated readers leave an integer undefined (uninitialised) when its
// text is no number; rewrite every integer the tree will read into a form it
// reads exactly. Value elements that hold an element are left for the tree
// to refuse.
void canonicaliseIntegers(xercesc::DOMDocument& doc) {
    using namespace xercesc;
    DOMElement* root = doc.getDocumentElement();
    if (!root || transcode(root->getLocalName()) != "Dialog" || !inOurNamespace(root)) return;
    for (const char* attribute : {"width", "height"}) {
        xsd::cxx::xml::string name(attribute);
        if (DOMAttr* a = root->getAttributeNodeNS(nullptr, name.c_str())) {
            a->setValue(xsd::cxx::xml::string(canonicalInteger(transcode(a->getValue()))).c_str());
        }
    }
    for (DOMElement* widget = root->getFirstElementChild(); widget;
         widget = widget->getNextElementSibling()) {
        if (!inOurNamespace(widget)) continue;
        for (DOMElement* member = widget->getFirstElementChild(); member;
             member = member->getNextElementSibling()) {
            if (!inOurNamespace(member) || !isIntegerMember(transcode(member->getLocalName()))) continue;
            if (member->getFirstElementChild()) continue;
            std::string text;
            for (DOMNode* n = member->getFirstChild(); n; n = n->getNextSibling()) {
                if (n->getNodeType() == DOMNode::TEXT_NODE ||
                    n->getNodeType() == DOMNode::CDATA_SECTION_NODE) {
                    text += transcode(n->getNodeValue());
                }
            }
            member->setTextContent(xsd::cxx::xml::string(canonicalInteger(text)).c_str());
        }
    }
}

}  // namespace

std::unique_ptr<Dialog> parseDialog(std::istream& in, xml_schema::flags flags,
                                    const xml_schema::properties& properties) {
    // Terminates the library on every way out, after the document is gone.
    xsd::cxx::xml::auto_initializer library(true, true);
    xsd::cxx::tree::error_handler<char> diagnostics;
    std::unique_ptr<Dialog> dialog;
    {
        xsd::cxx::xml::dom::bits::error_handler_proxy<char> proxy(diagnostics);
        xsd::cxx::xml::sax::std_input_source source(in);
        xml_schema::dom::unique_ptr<xercesc::DOMDocument> doc = parseDocument(source, proxy);
        if (proxy.failed() || !doc) {
            diagnostics.throw_if_failed<xsd::cxx::tree::parsing<char>>();
            throw xsd::cxx::tree::parsing<char>();
        }
        canonicaliseIntegers(*doc);
        // The tree keeps no reference to the document.
        const unsigned long domFlags = xml_schema::flags::keep_dom | xml_schema::flags::own_dom;
        const xml_schema::flags treeFlags((static_cast<unsigned long>(flags) & ~domFlags) |
                                          xml_schema::flags::dont_initialize);
        dialog = readDialogDocument(*doc, treeFlags, properties);
    }
    return dialog;
}

}  // namespace cg::ui::custom
