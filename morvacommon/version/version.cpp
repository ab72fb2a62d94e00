/*
 * Turns the XML description embedded in the program into the one version record of the process and
 * passes its values on to the client core. The first readVersionXml call runs loadRecord, which
 * reads the bytes, lets Version::parse fill a fresh record, and publishes only after parse has
 * succeeded. The small helpers above the class code hide libxml's node lists and memory rules from
 * parse.
 */
#include "morvacommon/version/version.h"

#include "gamelink/base/version.h"

#include <QFile>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace {

const char kVersionResource[] = ":/xml/version.xml";
const char kProductName[] = "morvacg client for windows";
// The channel comes from a string the program may carry; ours carries none.
const char kDefaultChannel[] = "0";

// The type test comes first because the sibling lists also hold text and comment nodes. The name
// comparison is exact, so "Build" does not match "build".
bool isElement(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Looks at the given node and its following siblings, not at their children. A null start gives
// null, so a "client" without children simply has no "version".
const xmlNode* firstElement(const xmlNode* node, const char* name) {
    for (; node != nullptr; node = node->next) {
        if (isElement(node, name)) return node;
    }
    return nullptr;
}

// libxml returns a copy that joins the text of all nested nodes, so "re<b>le</b>ase" reads as
// "release". QString takes its own copy before that buffer is freed.
QString contentOf(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    QString text = content ? QString::fromUtf8(reinterpret_cast<const char*>(content)) : QString();
    xmlFree(content);
    return text;
}

// Base 10 is fixed, so "011" is 11 and not octal. "beta", an empty text or a number too large for
// 32 bits gives 0.
uint32_t decimal(const QString& text) {
    bool ok = false;
    uint32_t value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

Version* loadRecord() {
    QFile resource(QString::fromLatin1(kVersionResource));
    if (!resource.open(QIODevice::ReadOnly)) return nullptr;
    // Bytes past the limit are not read, so a longer description is judged by its first part
    // alone.
    QByteArray bytes = resource.read(kVersionDescriptionMaxBytes);
    resource.close();
    auto record = std::make_unique<Version>();
    if (!record->parse(bytes)) return nullptr;
    version_product_set(kProductName);
    version_channel_set(kDefaultChannel);
    version_number_set(record->getVersionNumber().toUtf8().constData());
    version_name_set(record->getName().toUtf8().constData());
    return record.release();
}

}  // namespace

Version::Version() = default;

bool Version::parse(const QByteArray& description) {
    if (description.isEmpty()) return false;
    // No network access and no entity substitution: the description is data.
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(description.constData(), description.size(), "version.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Every failing return stands before the first assignment to a field, which is what keeps a
    // rejected description from changing the record.
    if (!doc) return false;
    const xmlNode* client = firstElement(xmlDocGetRootElement(doc.get()), "client");
    if (client == nullptr) return false;
    const xmlNode* version = firstElement(client->children, "version");
    if (version == nullptr) return false;

    for (const xmlNode* child = version->children; child != nullptr; child = child->next) {
        if (isElement(child, "name")) {
            m_name = contentOf(child);
        } else if (isElement(child, "major")) {
            m_major = contentOf(child);
        } else if (isElement(child, "minor")) {
            m_minor = contentOf(child);
        } else if (isElement(child, "type")) {
            m_type = contentOf(child);
        } else if (isElement(child, "build")) {
            m_build = contentOf(child);
        }
    }
    // Joined after the loop, so the order of the elements does not matter. The texts are used, not
    // the numbers: minor "011" and type "beta" give "0.011.beta.0".
    m_versionNumber =
        m_major + QLatin1Char('.') + m_minor + QLatin1Char('.') + m_type + QLatin1Char('.') + m_build;
    m_fullVersion = m_name + QLatin1Char(' ') + m_versionNumber;
    return true;
}

uint32_t Version::getMajor() const { return decimal(m_major); }
uint32_t Version::getMinor() const { return decimal(m_minor); }
uint32_t Version::getType() const { return decimal(m_type); }
uint32_t Version::getBuild() const { return decimal(m_build); }

Version* readVersionXml() {
    // Built once under the static's guard; a failure is kept as null, so the
    // description is judged once per process and published only when valid.
    static Version* const record = loadRecord();
    return record;
}
