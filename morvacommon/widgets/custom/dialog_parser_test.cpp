/*
 * Feeds XML texts from memory to parseDialog and checks the tree or the exception that comes back.
 * Two tables carry most of the cases: one pairs a text with checks on the finished Dialog, the
 * other pairs a text with the kind of exception it must cause. The remaining tests cover documents
 * that point at other files, and several reads in one process. The texts reach the reader through
 * parse, and doc wraps a body in the usual root element.
 */
#include "morvacommon/widgets/custom/dialog_parser.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_tree.h"

namespace cg::ui::custom {
namespace {

// The stream may end with this call because the returned tree keeps no reference to its source.
// The flag reaches only the tree reader; parseDocument has validation off whatever is passed.
std::unique_ptr<Dialog> parse(const std::string& text) {
    std::istringstream in(text);
    return parseDialog(in, xml_schema::flags::dont_validate);
}

// `attrs` is pasted straight after the namespace declaration, so it has to begin with a space.
// Nothing is escaped, which lets a case pass markup that is broken on purpose.
std::string doc(const std::string& body, const std::string& attrs = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dialog xmlns=\"cg/ui/custom\"" + attrs + ">" + body +
           "</Dialog>";
}

// A text that must be read without an exception, with the checks for its tree. A failed ASSERT
// inside `check` leaves only that function, so the loop still goes on to the next case.
struct ReadCase {
    const char* name;
    std::string text;
    std::function<void(const Dialog&)> check;
};

TEST(DialogParserTest, ReadsWhatTheDescriptionSays) {
    const ReadCase cases[] = {
        {"attributes and the three kinds, interleaved, in document order",
         doc("<Label><name>a</name></Label><Button><name>b1</name></Button><Label><name>c</name></Label>"
             "<CheckBox><name>d</name></CheckBox><Button><name>b2</name></Button>",
             " width=\"420\" height=\"260\" background=\"ui/image/bg.png\" other=\"x\""),
         [](const Dialog& d) {
             // Presence comes first, since dereferencing an absent optional value is not allowed.
             // The extra attribute `other` must not disturb the three known ones.
             ASSERT_TRUE(d.width() && d.height() && d.background());
             EXPECT_EQ(*d.width(), 420);
             EXPECT_EQ(*d.height(), 260);
             EXPECT_EQ(*d.background(), "ui/image/bg.png");
             ASSERT_EQ(d.Label().size(), 2u);
             EXPECT_EQ(*d.Label()[0].name(), "a");
             EXPECT_EQ(*d.Label()[1].name(), "c");
             // Each kind has a list of its own that keeps document order: b2 comes second although
             // a label and a check box stand between the two buttons.
             ASSERT_EQ(d.Button().size(), 2u);
             EXPECT_EQ(*d.Button()[1].name(), "b2");
             ASSERT_EQ(d.CheckBox().size(), 1u);
         }},
        {"members in reverse schema order are all read",
         doc("<Button><valign>top</valign><halign>left</halign><param>p</param><event>e</event>"
             "<image-pressed>ip</image-pressed><image-hover>ih</image-hover><image-normal>in</image-normal>"
             "<font-color>#fff</font-color><font-size>13</font-size><font-family>f</font-family>"
             "<text>t</text><height>4</height><width>3</width><y>2</y><x>1</x><name>n</name></Button>"),
         [](const Dialog& d) {
             ASSERT_EQ(d.Button().size(), 1u);
             const Button& b = d.Button()[0];
             ASSERT_TRUE(b.name() && b.x() && b.y() && b.width() && b.height() && b.text() &&
                         b.font_family() && b.font_size() && b.font_color() && b.image_normal() &&
                         b.image_hover() && b.image_pressed() && b.event() && b.param() && b.halign() &&
                         b.valign());
             // One sum checks four members: 1 + 2 * 10 + 3 * 100 + 4 * 1000 is 4321, and swapping
             // any two values would give another number.
             EXPECT_EQ(*b.x() + *b.y() * 10 + *b.width() * 100 + *b.height() * 1000, 4321);
             EXPECT_EQ(*b.name(), "n");
             EXPECT_EQ(*b.valign(), "top");
             EXPECT_EQ(*b.font_size(), 13);
         }},
        {"a duplicate member keeps the first and ends that element",
         doc("<Button><x>1</x><name>n</name><x>2</x><y>9</y><text>lost</text></Button>"
             "<Button><name>next</name></Button>"),
         [](const Dialog& d) {
             ASSERT_EQ(d.Button().size(), 2u);
             const Button& b = d.Button()[0];
             ASSERT_TRUE(b.x());
             EXPECT_EQ(*b.x(), 1);
             EXPECT_TRUE(b.name());
             // The second x ends the reading of this button, so y and text behind it are absent,
             // while name, which stands before it, is kept. The next button is read as usual.
             EXPECT_FALSE(b.y());
             EXPECT_FALSE(b.text());
             EXPECT_EQ(*d.Button()[1].name(), "next");
         }},
        {"an unknown element ends the dialog's children; attributes still read",
         doc("<Label><name>first</name></Label><Unknown/><Label><name>second</name></Label>",
             " width=\"10\" height=\"20\" background=\"b.png\""),
         [](const Dialog& d) {
             // Reading of the children stops at Unknown, so the second label is lost, but the
             // attributes do not depend on that walk.
             ASSERT_EQ(d.Label().size(), 1u);
             EXPECT_EQ(*d.Label()[0].name(), "first");
             EXPECT_TRUE(d.width() && d.height() && d.background());
         }},
        {"a child in another namespace stops the reading there",
         "<Dialog xmlns=\"cg/ui/custom\" xmlns:o=\"other\"><Label><name>a</name><o:x>5</o:x><x>6</x></Label>"
         "<o:Label/><Label/></Dialog>",
         [](const Dialog& d) {
             // Matching needs the namespace as well as the local name: o:Label ends the dialog's
             // children before the plain Label, just as o:x ends the first label before its x.
             ASSERT_EQ(d.Label().size(), 1u);
             EXPECT_TRUE(d.Label()[0].name());
             EXPECT_FALSE(d.Label()[0].x());
         }},
        {"integers are trimmed and read up to the first non-digit; no number reads 0",
         doc("<Label><font-size> 14\n</font-size><x>12px</x><y>\t+7 "
             "</y><width>-3</width><height>abc</height></Label>"
             "<Label><x></x><y>99999999999</y><width>-2147483648</width><height>+</height></Label>",
             " width=\" 300 \" height=\"200px\""),
         [](const Dialog& d) {
             const Label& l = d.Label()[0];
             // canonicalInteger skips the leading space, reads 1 and 4 and stops at the line feed.
             // In the same way 12px gives 12, and the sign in front of 7 is stepped over.
             EXPECT_EQ(*l.font_size(), 14);
             EXPECT_EQ(*l.x(), 12);
             EXPECT_EQ(*l.y(), 7);
             EXPECT_EQ(*l.width(), -3);
             // Text without a number still leaves the member present, with the value 0, so callers
             // cannot tell abc from a written 0.
             ASSERT_TRUE(l.height());
             EXPECT_EQ(*l.height(), 0);
             const Label& m = d.Label()[1];
             ASSERT_TRUE(m.x() && m.y() && m.width() && m.height());
             EXPECT_EQ(*m.x(), 0);
             // 99999999999 passes the limit at its tenth digit and reads 0; it is neither cut to
             // the largest int nor wrapped.
             EXPECT_EQ(*m.y(), 0);
             // Written as a subtraction because 2147483648 does not fit an int. The digit loop
             // allows exactly that magnitude so that the smallest int can be read; the sign is
             // applied after it.
             EXPECT_EQ(*m.width(), -2147483647 - 1);
             EXPECT_EQ(*m.height(), 0);
             EXPECT_EQ(*d.width(), 300);
             EXPECT_EQ(*d.height(), 200);
         }},
        {"texts: empty is present, whitespace kept, CDATA and entities joined, comments skipped, UTF-8",
         doc("<Label><name></name><text> 错误码[<![CDATA[1<2]]>]&amp;<!-- c -->x </text></Label>"),
         [](const Dialog& d) {
             const Label& l = d.Label()[0];
             ASSERT_TRUE(l.name());
             // An empty element gives a present, empty text, whereas the image element that was
             // not written at all gives an absent value.
             EXPECT_EQ(*l.name(), "");
             // The CDATA section and the entity become plain characters, and dropping the comment
             // joins the pieces around it.
             EXPECT_EQ(*l.text(), " 错误码[1<2]&x ");
             EXPECT_FALSE(l.image());
         }},
        {"a description declared in another encoding is stored as UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Dialog "
         "xmlns=\"cg/ui/custom\"><Label><text>\xe9</text>"
         "</Label></Dialog>",
         [](const Dialog& d) { EXPECT_EQ(*d.Label()[0].text(), "\xc3\xa9"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Dialog> dialog;
        try {
            dialog = parse(c.text);
        } catch (const xml_schema::exception& e) {
            // An exception is recorded against this case only; going on to the next one avoids
            // checking a null dialog.
            ADD_FAILURE() << e;
            continue;
        }
        ASSERT_TRUE(dialog);
        c.check(*dialog);
    }
}

enum class Failure { Parsing, UnexpectedElement, ExpectedTextContent };

// A text for which parseDialog must throw, with the one exception type that counts as right.
struct FailCase {
    const char* name;
    std::string text;
    Failure failure;
};

TEST(DialogParserTest, FailuresThrowAndLeaveNothing) {
    // The first three texts are well-formed, so they pass parseDocument; canonicaliseIntegers
    // leaves such roots alone and readDialogDocument refuses them. The Parsing cases fail earlier,
    // before any tree is built.
    const FailCase cases[] = {
        {"root without namespace", "<Dialog width=\"1\"><Label/></Dialog>", Failure::UnexpectedElement},
        {"root with another name", "<Dialogue xmlns=\"cg/ui/custom\"/>", Failure::UnexpectedElement},
        {"root in another namespace", "<Dialog xmlns=\"cg/ui/other\"/>", Failure::UnexpectedElement},
        {"an element inside a value", doc("<Label><text>a<b>bold</b></text></Label>"),
         Failure::ExpectedTextContent},
        {"an unclosed tag", doc("<Label><text>a</Label>"), Failure::Parsing},
        {"not XML at all", "width=420", Failure::Parsing},
        {"empty input", "", Failure::Parsing},
        {"bytes that are not UTF-8", doc("<Label><text>\xff\xfe</text></Label>"), Failure::Parsing},
        {"an internal entity declaration",
         "<!DOCTYPE Dialog [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
             doc("<Label><text>&b;</text></Label>"),
         Failure::Parsing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto dialog = parse(c.text);
            ADD_FAILURE() << "read without a failure";
        } catch (const xsd::cxx::tree::parsing<char>& e) {
            // parseDialog throws this type in two places, with the collected diagnostics or
            // without any when there is no document; the what() text is the same for both.
            EXPECT_EQ(c.failure, Failure::Parsing) << e;
            EXPECT_STREQ(e.what(), "instance document parsing failed");
        } catch (const xsd::cxx::tree::unexpected_element<char>& e) {
            EXPECT_EQ(c.failure, Failure::UnexpectedElement) << e;
            // The exception names what the reader wanted and not what it found, so these values
            // are the same for all three wrong roots.
            EXPECT_EQ(e.expected_name(), "Dialog");
            EXPECT_EQ(e.expected_namespace(), "cg/ui/custom");
        } catch (const xsd::cxx::tree::expected_text_content<char>& e) {
            EXPECT_EQ(c.failure, Failure::ExpectedTextContent) << e;
            EXPECT_STREQ(e.what(), "expected text content");
        }
    }
}

// A description must never make the reader open another file or address.
TEST(DialogParserTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
    const morva::platform::testing::TempTree dir;
    const std::string secret = dir.path("secret.txt");
    const std::string dtd = dir.path("dialog.dtd");
    // Each temporary stream closes at the end of its statement, so both files are complete on disk
    // before the first parse and a parser that followed the references would find the text.
    std::ofstream(secret) << "SECRET-CONTENT";
    std::ofstream(dtd) << "<!ENTITY leak SYSTEM \"file://" << secret << "\">";
    // Three ways to the same file: an entity declared inside the document, a DTD named by the
    // declaration, and a parameter entity that pulls that DTD in.
    const std::string documents[] = {
        "<!DOCTYPE Dialog [<!ENTITY leak SYSTEM \"file://" + secret + "\">]>" +
            doc("<Label><text>&leak;</text></Label>"),
        "<!DOCTYPE Dialog SYSTEM \"file://" + dtd + "\">" + doc("<Label><text>&leak;</text></Label>"),
        "<!DOCTYPE Dialog [<!ENTITY % ext SYSTEM \"file://" + dtd + "\"> %ext;]>" +
            doc("<Label><text>&leak;</text></Label>"),
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        try {
            auto dialog = parse(text);
            // Two outcomes pass: a refusal, which is what parseDocument's ban on document types
            // leads to, or a tree whose text does not hold the file's content.
            ASSERT_FALSE(dialog->Label().empty());
            ASSERT_TRUE(dialog->Label()[0].text());
            EXPECT_EQ(dialog->Label()[0].text()->find("SECRET"), std::string::npos);
        } catch (const xsd::cxx::tree::parsing<char>&) {
            // Refused outright: nothing was read.
        }
    }
}

// Every read initialises and terminates the XML library around itself.
TEST(DialogParserTest, RepeatedReadsEachStandAlone) {
    for (int i = 0; i < 3; ++i) {
        auto dialog = parse(doc("<Label><name>n</name></Label>", " width=\"1\" height=\"2\""));
        ASSERT_EQ(dialog->Label().size(), 1u);
        // The failing read comes last in each pass, so the next pass also shows that the library
        // was shut down properly on the way out through an exception.
        EXPECT_THROW(parse("<broken"), xml_schema::exception);
    }
}

}  // namespace
}  // namespace cg::ui::custom
