#pragma once

// The player's version record, read once from the program's Qt resource
// ":/xml/version.xml":
//
//     <client><version><name>release</name><major>0</major><minor>11</minor>
//       <type>0</type><build>5238</build></version></client>
//
// and handed to the client core's version record (version_product_set,
// version_channel_set, version_number_set, version_name_set), from where
// reports and requests take it.
//
// Threads: readVersionXml may be called from any thread; the first call
// builds the record (callers that arrive meanwhile wait for it), every later
// call returns the same answer. The record never changes once published and
// is never freed.

#include <QByteArray>
#include <QString>

#include <cstdint>

class Version {
public:
    Version();

    // Fills the fields from a description: the root element "client", its
    // first child "version", whose children "name", "major", "minor", "type"
    // and "build" set their field to their whole text content (a later one
    // of the same name wins; other elements are skipped; a missing one keeps
    // its default). False when the bytes are empty, do not parse or lack
    // "client" or "version"; the fields are then left as they were.
    bool parse(const QByteArray& description);

    QString getName() const { return m_name; }
    // major "." minor "." type "." build, the texts as read.
    QString getVersionNumber() const { return m_versionNumber; }
    // name " " versionNumber.
    QString getFullVersion() const { return m_fullVersion; }
    // The field read as a decimal number; 0 when it is not one.
    uint32_t getMajor() const;
    uint32_t getMinor() const;
    uint32_t getType() const;
    uint32_t getBuild() const;

private:
    QString m_name = QStringLiteral("alpha");
    QString m_versionNumber = QStringLiteral("0.0.0.0");
    QString m_fullVersion = QStringLiteral("alpha 0.0.0.0");
    QString m_major = QStringLiteral("0");
    QString m_minor = QStringLiteral("0");
    QString m_type = QStringLiteral("0");
    QString m_build = QStringLiteral("0");
};

// Largest description read from the resource, in bytes.
constexpr int kVersionDescriptionMaxBytes = 1048576;

// The process-wide record. Null when the resource is missing or empty or not
// a valid description (of its first kVersionDescriptionMaxBytes); that answer
// is kept, so every later call is null too and the client core's version
// values stay unset. On success the client core has been given the product
// "morvacg client for windows", the channel "0" (the program carries no
// channel string), the version number and the name.
Version* readVersionXml();
