// Tests of the XML helpers: parsing files and buffers, and reading and changing element trees.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "foundation/xml.h"

namespace fs = std::filesystem;

namespace {

class XmlTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // Initialization comes before any pool is made. TearDown undoes the setup in reverse
        // order, ending with apr_terminate.
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of tmpl.
        // Each test gets its own directory, so file names can repeat from test to test.
        std::string tmpl = (fs::temp_directory_path() / "dvx_xml_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure instead of throwing, so a directory that cannot
        // be removed does not fail the test in TearDown.
        fs::remove_all(dir_, ec);
        // Every document, element and attribute the tests make lives in pool_. Once it is
        // destroyed, nothing from the test may be touched.
        apr_pool_destroy(pool_);
        apr_terminate();
    }

    // Writes the bytes unchanged in binary mode, with no newline translation, and returns the full
    // path. A failed write is not checked; the parse that reads the file then shows it.
    std::string write_file(const std::string &name, const std::string &content) {
        fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p.string();
    }

    // The size is passed with the data, so embedded NUL bytes and text after them reach the
    // parser.
    apr_xml_doc *parse(const std::string &text) {
        return xml_parse_buffer(text.data(), text.size(), pool_);
    }

    // Uses a non-fatal EXPECT, so callers still check the result for null. The message shows at
    // most the first 200 characters of the text.
    apr_xml_elem *root(const std::string &text) {
        apr_xml_doc *doc = parse(text);
        EXPECT_NE(doc, nullptr) << text.substr(0, 200);
        return doc != nullptr ? doc->root : nullptr;
    }

    // Names of the element's children in chain order.
    static std::vector<std::string> child_names(const apr_xml_elem *parent) {
        std::vector<std::string> names;
        // Only element children are walked, and text nodes are not counted. An empty parent gives
        // an empty vector.
        for (const apr_xml_elem *e = parent->first_child; e; e = e->next) names.push_back(e->name);
        return names;
    }

    // Owned by the fixture: created in SetUp, destroyed in TearDown.
    apr_pool_t *pool_ = nullptr;
    fs::path dir_;
};

// A sample with two MODULE elements, the first holding two FILE elements. The backslash in
// DESTINATION and the &amp; reference in the second module's NAME check that values come back
// unescaped.
const char kInfo[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<PRODUCT>\n"
    "  <MODULE>\n"
    "    <NAME value=\"ENGINE\"/>\n"
    "    <VERSION value=\"8.3.1.0\"/>\n"
    "    <DESTINATION value=\"%INSTALL_DIR%\\engine\"/>\n"
    "    <FILE>\n"
    "      <NAME value=\"tbcore.dll\"/>\n"
    "      <CHECKSUM type=\"file\" algorithm=\"sha256\" value=\"ab01\"/>\n"
    "    </FILE>\n"
    "    <FILE><NAME value=\"tbset.dat\"/></FILE>\n"
    "  </MODULE>\n"
    "  <MODULE><NAME value=\"DEFS &amp; more\"/></MODULE>\n"
    "</PRODUCT>\n";

TEST_F(XmlTest, ParsesAFileIntoItsTree) {
    apr_xml_doc *doc = xml_parse_file(write_file("product.info", kInfo).c_str(), pool_);
    ASSERT_NE(doc, nullptr);
    ASSERT_STREQ(doc->root->name, "PRODUCT");

    // Lookups start from the root's first child. xml_find_sibling then walks the sibling chain
    // from there.
    apr_xml_elem *module = xml_find_sibling(doc->root->first_child, "MODULE");
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(xml_child_attr(module, "NAME", "value"), "ENGINE");
    EXPECT_STREQ(xml_child_attr(module, "VERSION", "value"), "8.3.1.0");
    EXPECT_STREQ(xml_child_attr(module, "DESTINATION", "value"), "%INSTALL_DIR%\\engine");
    // A child that does not exist gives null rather than an empty string.
    EXPECT_EQ(xml_child_attr(module, "OS", "value"), nullptr);

    apr_xml_elem *file = xml_find_sibling(module->first_child, "FILE");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(xml_child_attr(file, "NAME", "value"), "tbcore.dll");
    apr_xml_elem *checksum = xml_find_sibling(file->first_child, "CHECKSUM");
    ASSERT_NE(checksum, nullptr);
    EXPECT_TRUE(xml_attr_equals(checksum, "algorithm", "sha256"));
    EXPECT_STREQ(xml_attr_value(checksum, "type"), "file");

    // Starting the search at module->next skips the first MODULE, so the next match is the second
    // one.
    apr_xml_elem *second = xml_find_sibling(module->next, "MODULE");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(xml_child_attr(second, "NAME", "value"), "DEFS & more");
    // Searching past the second module reaches the end of the chain, so there is no third.
    EXPECT_EQ(xml_find_sibling(second->next, "MODULE"), nullptr);
}

// Reading from a file and from a buffer must build the same tree. The test compares the child
// names at the root and one level below.
TEST_F(XmlTest, FileAndBufferGiveTheSameTree) {
    apr_xml_doc *from_file = xml_parse_file(write_file("a.xml", kInfo).c_str(), pool_);
    apr_xml_doc *from_buffer = parse(kInfo);
    ASSERT_NE(from_file, nullptr);
    ASSERT_NE(from_buffer, nullptr);
    EXPECT_EQ(child_names(from_file->root), child_names(from_buffer->root));
    EXPECT_EQ(child_names(from_file->root->first_child),
              child_names(from_buffer->root->first_child));
}

// Non-ASCII bytes, both in the file name and in the attribute value, must pass through unchanged.
// The bytes before the root element must be accepted.
TEST_F(XmlTest, Utf8PathsAndTexts) {
    const std::string text = "\xEF\xBB\xBF<ROOT><NAME value=\"caf\xC3\xA9 \xE2\x82\xAC\"/></ROOT>";
    apr_xml_doc *doc = xml_parse_file(write_file("d\xC3\xA9j\xC3\xA0.xml", text).c_str(), pool_);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(xml_child_attr(doc->root, "NAME", "value"), "caf\xC3\xA9 \xE2\x82\xAC");
}

// Every way of failing to reach a file gives null: a missing file, a directory, and a path under a
// regular file. A null path or a null pool also gives null.
TEST_F(XmlTest, FilesThatCannotBeReadGiveNull) {
    EXPECT_EQ(xml_parse_file((dir_ / "missing.xml").c_str(), pool_), nullptr);
    EXPECT_EQ(xml_parse_file(dir_.c_str(), pool_), nullptr) << "a directory";
    std::string plain = write_file("plain", "<ROOT/>");
    EXPECT_EQ(xml_parse_file((plain + "/below.xml").c_str(), pool_), nullptr)
        << "a parent that is a regular file";
    EXPECT_EQ(xml_parse_file(nullptr, pool_), nullptr);
    EXPECT_EQ(xml_parse_file(plain.c_str(), nullptr), nullptr);
    // The control case: the same file with a real pool parses, so the nulls above come from the
    // path or the pool and not from the content.
    EXPECT_NE(xml_parse_file(plain.c_str(), pool_), nullptr);
}

TEST_F(XmlTest, MalformedTextGivesNull) {
    // Each text fails for one reason, among them empty input, mismatched or unclosed tags, two
    // roots, a duplicate attribute, an unquoted value, an undefined entity, a control byte and a
    // prolog with no root. The NUL case passes its length, 14, so the NUL is kept.
    const std::vector<std::string> bad = {
        "",
        "   ",
        "just text",
        "<ROOT>",
        "<ROOT></root>",
        "<ROOT><A></ROOT></A>",
        "<ROOT/><SECOND/>",
        "<ROOT a=\"1\" a=\"2\"/>",
        "<ROOT a=1/>",
        "<ROOT a=\"unterminated/>",
        "<ROOT>&undefined;</ROOT>",
        "<ROOT><!-- never closed </ROOT>",
        "<1ROOT/>",
        "<ROOT>\x01</ROOT>",
        std::string("<ROOT>\0</ROOT>", 14),
        "<?xml version=\"1.0\"?>",
        "<ROOT><MODULE><NAME value=\"x\"/></MODULE",
        "\xFF\xFE\x00<",
    };
    // i is read for the trace before it is incremented inside the file name, so case n is written
    // to "bad" plus n plus ".xml".
    int i = 0;
    for (const std::string &text : bad) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        // Each bad text must be refused both from memory and from a file.
        EXPECT_EQ(parse(text), nullptr);
        EXPECT_EQ(
            xml_parse_file(write_file("bad" + std::to_string(i++) + ".xml", text).c_str(), pool_),
            nullptr);
    }
}

// Names, attributes and children of an element tree as one text, without
// its text nodes.
std::string shape(const apr_xml_elem *e) {
    std::string out = std::string("<") + e->name;
    // Attributes are listed in chain order without quotes. Their order therefore matters when two
    // shapes are compared.
    for (const apr_xml_attr *a = e->attr; a != nullptr; a = a->next) {
        out += std::string(" ") + a->name + "=" + a->value;
    }
    out += ">";
    // The "</>" marker closes each element, so siblings and children give different texts. For
    // example, <R><A/><B/></R> gives <R><A></><B></></> and <R><A><B/></A></R> gives
    // <R><A><B></></></>.
    for (const apr_xml_elem *c = e->first_child; c != nullptr; c = c->next) out += shape(c);
    return out + "</>";
}

// True if any element in the subtree has text inside it before its first child (first_cdata) or
// text after its end tag (following_cdata).
bool has_layout_text(const apr_xml_elem *e) {
    if (e->first_cdata.first != nullptr || e->following_cdata.first != nullptr) return true;
    for (const apr_xml_elem *c = e->first_child; c != nullptr; c = c->next) {
        if (has_layout_text(c)) return true;
    }
    return false;
}

// xml_parse_markup must accept and refuse exactly what xml_parse_buffer does, and build the same
// elements and attributes. The cases put '<' and '>' inside values, comments, CDATA, processing
// instructions and a document type, where markup and spacing are easy to confuse.
TEST_F(XmlTest, MarkupParseLeavesOutOnlyTheLayout) {
    // 5000 F elements separated by CRLF, tabs and spaces, so whitespace between tags appears
    // thousands of times.
    std::string large = "<R>\n";
    for (int i = 0; i < 5000; ++i)
        large += "  <F>\r\n\t<N value=\"f" + std::to_string(i) + "\"/>\n  </F>\n";
    large += "</R>\n";
    const std::vector<std::string> same = {
        kInfo,
        large,
        "<R><A v=\"a>  <\"/></R>",
        "<R><A v=\"x>   \"/>  <B v=' > '/></R>",
        "<R>  text  <A/> more </R>",
        "<R><!-- a>  <b --><A/><![CDATA[x>  <y]]><?pi q>  <r?></R>",
        "<?xml version=\"1.0\"?>\n\n<R/>\n\n",
        "<!DOCTYPE R [<!ATTLIST A v CDATA \"a>  <b\">]><R><A/></R>",
        "<R><A></R>",
        "<R/>\n  <S/>",
        "",
        "\xFF\xFE<\0R\0/\0>\0",
        // UTF-16LE: the text U+093E has the byte of '>' before one of a tab.
        std::string("\xFF\xFE<\0R\0>\0\x3E\x09<\0/\0R\0>\0", 18),
    };
    int i = 0;
    for (const std::string &text : same) {
        SCOPED_TRACE(testing::Message() << "case " << i++);
        apr_xml_doc *plain = xml_parse_buffer(text.data(), text.size(), pool_);
        apr_xml_doc *markup = xml_parse_markup(text.data(), text.size(), pool_);
        // Both parses fail together or succeed together. Malformed cases such as "<R><A></R>" and
        // "" take the continue.
        ASSERT_EQ(markup == nullptr, plain == nullptr);
        if (plain == nullptr) continue;
        // shape ignores text nodes, so the markup parse may drop whitespace text and still compare
        // equal.
        EXPECT_EQ(shape(markup->root), shape(plain->root));
    }
    // Layout between tags makes no text nodes; other text stays.
    apr_xml_doc *doc = xml_parse_markup(large.data(), large.size(), pool_);
    ASSERT_NE(doc, nullptr);
    // The markup parse leaves no text node anywhere in the large tree, while the plain parse of
    // the same text keeps some.
    EXPECT_FALSE(has_layout_text(doc->root));
    EXPECT_TRUE(has_layout_text(parse(large)->root));
    const std::string mixed = "<R>  text  <A/></R>";
    doc = xml_parse_markup(mixed.data(), mixed.size(), pool_);
    ASSERT_NE(doc, nullptr);
    ASSERT_NE(doc->root->first_cdata.first, nullptr);
    // Text with anything besides blanks is kept whole, together with its leading and trailing
    // spaces.
    EXPECT_STREQ(doc->root->first_cdata.first->text, "  text  ");
    // A null buffer or a null pool gives null, even with a non-zero length.
    EXPECT_EQ(xml_parse_markup(nullptr, 4, pool_), nullptr);
    EXPECT_EQ(xml_parse_markup(mixed.data(), mixed.size(), nullptr), nullptr);
}

// Declarations of namespaces: up to the bound a document parses, past it no
// parse function takes it; the same text elsewhere (a value, a comment, a
// name, text, a longer attribute name) declares nothing. One in the
// document type would give its namespace to every element of a name.
TEST_F(XmlTest, NamespaceDeclarationsAreBounded) {
    // Builds n prefixed declarations p0 to p(n-1), each with its own URI made from uri and its
    // index. For example, n = 2 with "urn:u" gives ` xmlns:p0="urn:u0" xmlns:p1="urn:u1"`. With an
    // empty uri, the URIs are just "0", "1" and so on.
    auto declarations = [](size_t n, const std::string &uri) {
        std::string d;
        for (size_t i = 0; i < n; ++i)
            d += " xmlns:p" + std::to_string(i) + "=\"" + uri + std::to_string(i) + "\"";
        return d;
    };
    const size_t max = XML_NAMESPACE_DECLARATIONS_MAX;
    // A single chunk holding xmlns text in every place that must not count: an attribute value, a
    // longer attribute name (xmlnsx), a comment, an element name and plain text.
    const std::string lookalikes =
        "<R a=\"xmlns:q='u'\" xmlnsx=\"1\"><!-- xmlns:c=\"u\" --><xmlns:e/>xmlns=\"t\"</R>";
    std::string many_lookalikes = "<R>";
    // max + 1 copies of the chunk. If any single look-alike counted as a declaration, the total
    // would pass the bound and the row's expected parse would fail.
    for (size_t i = 0; i <= max; ++i) many_lookalikes += lookalikes;
    many_lookalikes += "</R>";
    struct Row {
        const char *name;
        std::string text;
        bool parses;
    };
    // The default namespace counts like a prefix: xmlns plus max - 1 prefixes sits at the bound,
    // while xmlns (spaces around '=' included) plus max is one past it. Declarations add up across
    // elements; for an even bound of 8, five on R and four on A make nine. Empty URIs count too.
    const std::vector<Row> rows = {
        {"at the bound", "<R" + declarations(max, "urn:u") + "/>", true},
        {"default namespace and prefixes at the bound",
         "<R xmlns=\"urn:d\"" + declarations(max - 1, "urn:u") + "><A/></R>", true},
        {"one past the bound", "<R" + declarations(max + 1, "urn:u") + "/>", false},
        {"past the bound over several elements",
         "<R" + declarations(max / 2 + 1, "urn:a") + "><A" + declarations(max / 2, "urn:b") +
             "/></R>",
         false},
        {"default namespace past the bound",
         "<R xmlns = \"urn:d\"" + declarations(max, "urn:u") + "/>", false},
        {"one URI past the bound", "<R" + declarations(max + 1, "") + "/>", false},
        {"look-alikes", many_lookalikes, true},
        {"declared by the document type", "<!DOCTYPE R [<!ATTLIST R xmlns:p CDATA \"urn:u\">]><R/>",
         false},
    };
    int i = 0;
    // Every row is checked against all three parse functions: buffer, markup and file.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string &t = row.text;
        EXPECT_EQ(xml_parse_buffer(t.data(), t.size(), pool_) != nullptr, row.parses);
        EXPECT_EQ(xml_parse_markup(t.data(), t.size(), pool_) != nullptr, row.parses);
        const std::string path = write_file("ns" + std::to_string(i++) + ".xml", t);
        EXPECT_EQ(xml_parse_file(path.c_str(), pool_) != nullptr, row.parses);
    }
}

// A document fed in pieces reads as the same document in one piece: long
// references in text, tags split anywhere, UTF-16 of either byte order.
TEST_F(XmlTest, FileReadInPiecesGivesTheTreeOfOnePiece) {
    // Puts a byte order mark first, then widens each ASCII character to two bytes, with the zero
    // byte after it for little-endian and before it for big-endian.
    auto utf16 = [](const std::string &ascii, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char c : ascii) {
            out += little ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return out;
    };
    std::string body;
    // 3000 elements, each with a character reference and &amp;. This makes the text long enough to
    // be read from its file in many pieces.
    for (int i = 0; i < 3000; ++i) body += "<A v=\"" + std::to_string(i) + "\">&#x41;&amp;</A>";
    // The hex character reference is padded with 100000 leading zeros and names the same code
    // point as &#x41; does. A single reference of this length must survive being split while the
    // file is read.
    const std::string reference =
        "<R><A>&#x" + std::string(100000, '0') + "41;</A>" + "<B>&amp;x&lt;</B></R>";
    const std::vector<std::string> texts = {
        reference,
        "<R>" + body + "</R>",
        utf16("<R>" + body + "</R>", true),
        utf16("<R>" + body + "</R>", false),
        utf16("<R" + std::string(" xmlns:p=\"u\"") + "><p:A/></R>", true),
    };
    int i = 0;
    for (const std::string &text : texts) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        apr_xml_doc *whole = xml_parse_buffer(text.data(), text.size(), pool_);
        ASSERT_NE(whole, nullptr);
        apr_xml_doc *file =
            xml_parse_file(write_file("p" + std::to_string(i++) + ".xml", text).c_str(), pool_);
        ASSERT_NE(file, nullptr);
        // The file, read in pieces, must give the same elements and attributes as the whole
        // buffer.
        EXPECT_EQ(shape(file->root), shape(whole->root));
    }
}

// The length parameter, not the NUL terminator, bounds the parse.
TEST_F(XmlTest, BufferParsesOnlyTheGivenLength) {
    const std::string text = "<ROOT><A/></ROOT>garbage<<<";
    // 17 is the length of "<ROOT><A/></ROOT>" (6 + 4 + 7 bytes), so the garbage after it is never
    // read.
    apr_xml_doc *doc = xml_parse_buffer(text.data(), 17, pool_);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc->root->first_child->name, "A");
    EXPECT_EQ(xml_parse_buffer(text.data(), text.size(), pool_), nullptr);
    // 10 bytes end right after "<ROOT><A/>", before the root closes.
    EXPECT_EQ(xml_parse_buffer(text.data(), 10, pool_), nullptr) << "cut inside the root";
    EXPECT_EQ(xml_parse_buffer(nullptr, 4, pool_), nullptr);
    EXPECT_EQ(xml_parse_buffer(text.data(), 17, nullptr), nullptr);
}

// xml_child_attr stops at the first child of the name. The first NAME has no value attribute, so
// the value of the later NAME is not found.
TEST_F(XmlTest, ChildAttrLooksAtTheFirstChildOfTheNameOnly) {
    apr_xml_elem *file = root("<FILE><OS value=\"ALL\"/><NAME/><NAME value=\"late\"/></FILE>");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(xml_child_attr(file, "NAME", "value"), nullptr);
    EXPECT_STREQ(xml_child_attr(file, "OS", "value"), "ALL");
    EXPECT_EQ(xml_child_attr(file, "os", "value"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(xml_child_attr(file, "OS", "Value"), nullptr);
    EXPECT_EQ(xml_child_attr(nullptr, "OS", "value"), nullptr);
    EXPECT_EQ(xml_child_attr(file, nullptr, "value"), nullptr);
    EXPECT_EQ(xml_child_attr(file, "OS", nullptr), nullptr);
}

// Reading attributes: an empty value is returned as "", which is not the null returned for a
// missing attribute.
TEST_F(XmlTest, AttributeReaders) {
    apr_xml_elem *e = root("<CHECKSUM type=\"zip\" value=\"\" algorithm=\"MD5\"/>");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(xml_attr_value(e, "type"), "zip");
    EXPECT_STREQ(xml_attr_value(e, "value"), "");
    EXPECT_EQ(xml_attr_value(e, "missing"), nullptr);
    EXPECT_EQ(xml_attr_value(e, nullptr), nullptr);
    EXPECT_EQ(xml_attr_value(nullptr, "type"), nullptr);

    // xml_attr_equals compares whole strings, case-sensitively. A missing attribute does not equal
    // "", and a null name or null text never matches.
    struct {
        const char *name;
        const char *text;
        bool equal;
    } cases[] = {
        {"algorithm", "MD5", true}, {"algorithm", "md5", false}, {"algorithm", "MD", false},
        {"value", "", true},        {"missing", "", false},      {"type", nullptr, false},
        {nullptr, "zip", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xml_attr_equals(e, c.name, c.text), c.equal)
            << (c.name ? c.name : "(null)") << "=" << (c.text ? c.text : "(null)");
    }
    EXPECT_FALSE(xml_attr_equals(nullptr, "type", "zip"));
}

// Names are nulled by hand after construction, since no parse yields them. The attribute is hung
// on the copy that append made, which is parent->first_child.
TEST_F(XmlTest, NullNamesNeverMatch) {
    apr_xml_elem *parent = xml_elem_new("P", pool_);
    apr_xml_elem *nameless = xml_elem_new("X", pool_);
    nameless->name = nullptr;
    xml_append_child_copy(parent, nameless, pool_);
    apr_xml_attr *attr = xml_attr_new("a", "1", pool_);
    attr->name = nullptr;
    parent->first_child->attr = attr;
    EXPECT_EQ(xml_find_sibling(parent->first_child, "X"), nullptr);
    EXPECT_EQ(xml_attr_value(parent->first_child, "a"), nullptr);
    EXPECT_EQ(xml_child_attr(parent, "X", "a"), nullptr);
}

// An attribute set on an element with none becomes its only attribute.
TEST_F(XmlTest, SetAttrReplacesTheFirstOrAppends) {
    apr_xml_elem *e = xml_elem_new("MODULE", pool_);
    ASSERT_NE(e, nullptr);
    xml_set_attr(e, "isDirty", "1", pool_);
    ASSERT_NE(e->attr, nullptr);
    EXPECT_STREQ(e->attr->name, "isDirty");
    EXPECT_STREQ(e->attr->value, "1");
    EXPECT_EQ(e->attr->next, nullptr);

    // Two attributes of one name, which only a built tree can hold.
    e->attr->next = xml_attr_new("k", "first", pool_);
    e->attr->next->next = xml_attr_new("k", "second", pool_);
    xml_set_attr(e, "k", "new", pool_);
    // Only the first "k" is replaced. The second one keeps its value.
    EXPECT_STREQ(e->attr->next->value, "new");
    EXPECT_STREQ(e->attr->next->next->value, "second");

    // A name not present yet is appended at the end of the chain, not at the front.
    xml_set_attr(e, "isDirtyModule", "1", pool_);
    const apr_xml_attr *last = e->attr;
    while (last->next) last = last->next;
    EXPECT_STREQ(last->name, "isDirtyModule");

    // The value is copied, not referenced.
    std::string value = "0";
    xml_set_attr(e, "isDirty", value.c_str(), pool_);
    value[0] = '9';
    EXPECT_STREQ(xml_attr_value(e, "isDirty"), "0");

    // A null value, name, pool or element makes xml_set_attr do nothing, so "x" never appears.
    xml_set_attr(e, "x", nullptr, pool_);
    xml_set_attr(e, nullptr, "1", pool_);
    xml_set_attr(e, "x", "1", nullptr);
    xml_set_attr(nullptr, "x", "1", pool_);
    EXPECT_EQ(xml_attr_value(e, "x"), nullptr);
}

// Marks set on many elements share one copy of each short name and value
// in the pool; a mark set to the value it has takes nothing. Copies stay
// copies: a text the caller changes later is not seen.
TEST_F(XmlTest, MarksShareTheirShortTexts) {
    // 100 elements get the same mark. Pointer equality then shows that each one uses the first
    // element's name and value storage.
    std::vector<apr_xml_elem *> files;
    for (int i = 0; i < 100; ++i) files.push_back(xml_elem_new("FILE", pool_));
    for (apr_xml_elem *f : files) xml_set_attr(f, "isDirty", "false", pool_);
    for (apr_xml_elem *f : files) {
        ASSERT_NE(f->attr, nullptr);
        EXPECT_EQ(f->attr->name, files[0]->attr->name);
        EXPECT_EQ(f->attr->value, files[0]->attr->value);
    }
    // Setting the value an attribute already has leaves its pointer unchanged, so it takes no new
    // memory.
    const char *before = files[1]->attr->value;
    xml_set_attr(files[1], "isDirty", "false", pool_);
    EXPECT_EQ(files[1]->attr->value, before);
    // Changing one element's value leaves the shared "false" seen by the others alone.
    xml_set_attr(files[1], "isDirty", "true", pool_);
    EXPECT_STREQ(files[1]->attr->value, "true");
    EXPECT_STREQ(files[0]->attr->value, "false");

    // The short text is copied when it is set. Changing the caller's buffer afterwards does not
    // reach files[2], and the changed text is stored as a new value for files[3].
    std::string changing = "abc";
    xml_set_attr(files[2], "n", changing.c_str(), pool_);
    changing[0] = 'x';
    xml_set_attr(files[3], "n", changing.c_str(), pool_);
    EXPECT_STREQ(xml_attr_value(files[2], "n"), "abc");
    EXPECT_STREQ(xml_attr_value(files[3], "n"), "xbc");
    // Long texts are copied each time.
    const std::string long_text(100, 'l');
    xml_set_attr(files[4], "v", long_text.c_str(), pool_);
    xml_set_attr(files[5], "v", long_text.c_str(), pool_);
    EXPECT_NE(xml_attr_value(files[4], "v"), xml_attr_value(files[5], "v"));
    EXPECT_EQ(std::string(xml_attr_value(files[5], "v")), long_text);
}

// Changes made with xml_set_attr on a parsed tree are read back by the lookup functions, both for
// an existing attribute and for a new one.
TEST_F(XmlTest, SetAttrOnAParsedTreeIsSeenByReaders) {
    apr_xml_elem *product = root(kInfo);
    ASSERT_NE(product, nullptr);
    apr_xml_elem *module = xml_find_sibling(product->first_child, "MODULE");
    apr_xml_elem *version = xml_find_sibling(module->first_child, "VERSION");
    xml_set_attr(version, "value", "9.0.0.0", pool_);
    xml_set_attr(module, "isDirty", "1", pool_);
    EXPECT_STREQ(xml_child_attr(module, "VERSION", "value"), "9.0.0.0");
    EXPECT_TRUE(xml_attr_equals(module, "isDirty", "1"));
}

// A new element starts with every link, namespace, language, text and private field empty. A null
// name or null pool gives null.
TEST_F(XmlTest, NewElementsAndAttributes) {
    apr_xml_elem *e = xml_elem_new("ROOT", pool_);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ROOT");
    EXPECT_EQ(e->ns, 0);
    EXPECT_EQ(e->lang, nullptr);
    EXPECT_EQ(e->parent, nullptr);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->first_child, nullptr);
    EXPECT_EQ(e->last_child, nullptr);
    EXPECT_EQ(e->attr, nullptr);
    EXPECT_EQ(e->first_cdata.first, nullptr);
    EXPECT_EQ(e->priv, nullptr);
    EXPECT_EQ(xml_elem_new(nullptr, pool_), nullptr);
    EXPECT_EQ(xml_elem_new("ROOT", nullptr), nullptr);

    // A new attribute has namespace 0 and no next. A null name or null value gives null.
    apr_xml_attr *a = xml_attr_new("value", "x", pool_);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "value");
    EXPECT_STREQ(a->value, "x");
    EXPECT_EQ(a->ns, 0);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(xml_attr_new(nullptr, "x", pool_), nullptr);
    EXPECT_EQ(xml_attr_new("value", nullptr, pool_), nullptr);
}

// The search starts at the given element itself, not after it. It returns the first match at or
// after it, or null.
TEST_F(XmlTest, FindSiblingIncludesTheStart) {
    apr_xml_elem *r = root("<R><A/><B/><A id=\"2\"/></R>");
    ASSERT_NE(r, nullptr);
    apr_xml_elem *a1 = r->first_child;
    EXPECT_EQ(xml_find_sibling(a1, "A"), a1);
    apr_xml_elem *b = xml_find_sibling(a1, "B");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, "B");
    EXPECT_TRUE(xml_attr_equals(xml_find_sibling(b, "A"), "id", "2"));
    EXPECT_EQ(xml_find_sibling(a1, "C"), nullptr);
    EXPECT_EQ(xml_find_sibling(a1, nullptr), nullptr);
    EXPECT_EQ(xml_find_sibling(nullptr, "A"), nullptr);
}

// Returns the last element of the name from start up to stop, not including stop; a null stop
// means the end of the chain. Per the table, a stop that is not a match of the name (b, or r
// outside the chain) gives the same result as null.
TEST_F(XmlTest, FindLastSiblingBeforeWalksBackwards) {
    apr_xml_elem *r = root("<R><A n=\"1\"/><B/><A n=\"2\"/><A n=\"3\"/></R>");
    ASSERT_NE(r, nullptr);
    apr_xml_elem *a1 = r->first_child, *b = a1->next, *a2 = b->next, *a3 = a2->next;

    struct {
        const apr_xml_elem *stop;
        const apr_xml_elem *result;
    } cases[] = {{nullptr, a3}, {a3, a2}, {a2, a1}, {a1, nullptr}, {b, a3}, {r, a3}};
    for (const auto &c : cases) EXPECT_EQ(xml_find_last_sibling_before(a1, "A", c.stop), c.result);

    // Feeding each result back in as the next stop walks the matches from last to first: 3, 2, 1.
    // Each step rescans from a1.
    std::vector<std::string> order;
    for (apr_xml_elem *m = xml_find_last_sibling_before(a1, "A", nullptr); m;
         m = xml_find_last_sibling_before(a1, "A", m)) {
        order.push_back(xml_attr_value(m, "n"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1"}));

    EXPECT_EQ(xml_find_last_sibling_before(a1, "C", nullptr), nullptr);
    EXPECT_EQ(xml_find_last_sibling_before(a1, nullptr, nullptr), nullptr);
    EXPECT_EQ(xml_find_last_sibling_before(nullptr, "A", nullptr), nullptr);
    // From b, the first A is a2, so there is no A before the stop.
    EXPECT_EQ(xml_find_last_sibling_before(b, "A", a2), nullptr) << "a2 is the first from b";
}

// The copy is a new element with the source's name and attributes, sharing its children. Its next
// is cleared, so it ends the parent's chain.
TEST_F(XmlTest, AppendChildCopyAddsAShallowCopyAtTheEnd) {
    apr_xml_elem *info = root(kInfo);
    ASSERT_NE(info, nullptr);
    apr_xml_elem *top = xml_elem_new("ROOT", pool_);
    xml_append_child_copy(top, info, pool_);
    ASSERT_NE(top->first_child, nullptr);
    EXPECT_EQ(top->last_child, top->first_child);
    apr_xml_elem *copy = top->first_child;
    EXPECT_NE(copy, info);
    EXPECT_STREQ(copy->name, "PRODUCT");
    EXPECT_EQ(copy->first_child, info->first_child) << "children are shared";
    EXPECT_EQ(copy->next, nullptr);

    // Marking a module through the copy is seen through the original.
    apr_xml_elem *module = xml_find_sibling(copy->first_child, "MODULE");
    // module is reached through the copy, but it is the same element as in info, so the mark is
    // seen from both.
    xml_set_attr(module, "isDirty", "1", pool_);
    EXPECT_TRUE(xml_attr_equals(xml_find_sibling(info->first_child, "MODULE"), "isDirty", "1"));

    // Appending to a parent with children keeps first_child. The copy goes after B and becomes
    // last_child.
    apr_xml_elem *r = root("<R><A/><B/></R>");
    apr_xml_elem *a = r->first_child;
    apr_xml_elem *other = root("<C x=\"1\"><D/></C>");
    xml_append_child_copy(r, other, pool_);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(r->first_child, a);
    EXPECT_EQ(r->last_child, a->next->next);
    EXPECT_TRUE(xml_attr_equals(r->last_child, "x", "1"));

    // A sibling of the source is not dragged along.
    xml_append_child_copy(top, a, pool_);
    EXPECT_EQ(child_names(top), (std::vector<std::string>{"PRODUCT", "A"}));
    EXPECT_EQ(a->next, r->first_child->next) << "the source keeps its place";

    // A null parent or null source changes nothing, so r keeps its three children.
    xml_append_child_copy(nullptr, a, pool_);
    xml_append_child_copy(r, nullptr, pool_);
    EXPECT_EQ(child_names(r).size(), 3u);
}

// The second argument tells the function the parent's current last child. With null it finds the
// end itself, and it returns the copy so the caller can pass it on the next call.
TEST_F(XmlTest, AppendChildCopyAfterCarriesTheLastChildFromAppendToAppend) {
    apr_xml_elem *r = root("<R><A/><B/></R>");
    apr_xml_elem *other = root("<O><X/><Y/><Z/></O>");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(other, nullptr);

    // Without a known last child the end is found; each copy is the next one.
    apr_xml_elem *last = nullptr;
    // The first call passes null; each later call passes the previous copy. The source chain in
    // other is never changed.
    for (apr_xml_elem *c = other->first_child; c != nullptr; c = c->next) {
        apr_xml_elem *copy = xml_append_child_copy_after(r, last, c, pool_);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, c);
        EXPECT_EQ(r->last_child, copy);
        EXPECT_EQ(copy->next, nullptr);
        last = copy;
    }
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"A", "B", "X", "Y", "Z"}));
    EXPECT_EQ(child_names(other), (std::vector<std::string>{"X", "Y", "Z"}));

    // A parent without children takes the copy as its first child.
    apr_xml_elem *empty = xml_elem_new("E", pool_);
    apr_xml_elem *copy = xml_append_child_copy_after(empty, nullptr, other->first_child, pool_);
    EXPECT_EQ(empty->first_child, copy);
    EXPECT_EQ(empty->last_child, copy);

    // A null parent, source or pool gives null and appends nothing, so r stays at five children.
    EXPECT_EQ(xml_append_child_copy_after(nullptr, nullptr, other, pool_), nullptr);
    EXPECT_EQ(xml_append_child_copy_after(r, last, nullptr, pool_), nullptr);
    EXPECT_EQ(xml_append_child_copy_after(r, last, other, nullptr), nullptr);
    EXPECT_EQ(child_names(r).size(), 5u);
}

TEST_F(XmlTest, RemoveChildUnlinksOnlyItsOwnChildren) {
    apr_xml_elem *r = root("<R><A/><B/><C/><D/></R>");
    apr_xml_elem *other = root("<O><X/></O>");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(other, nullptr);

    // X belongs to other, not r, so both chains stay as they were.
    xml_remove_child(other->first_child, r);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(child_names(other), (std::vector<std::string>{"X"}));

    apr_xml_elem *b = r->first_child->next;
    apr_xml_elem *after_b = b->next;
    // Removing a middle child relinks its neighbours. The removed element's own next pointer is
    // left as it was.
    xml_remove_child(b, r);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(b->next, after_b) << "the removed child keeps its own links";

    // Removing the first child moves first_child to the next one.
    xml_remove_child(r->first_child, r);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"C", "D"}));

    // Removing the last child (D) must update last_child. Otherwise the append below would not
    // land right after C.
    xml_remove_child(r->first_child->next, r);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"C"}));
    xml_append_child_copy(r, other->first_child, pool_);
    EXPECT_EQ(child_names(r), (std::vector<std::string>{"C", "X"}));

    // Removing both remaining children leaves the parent empty.
    xml_remove_child(r->first_child, r);
    xml_remove_child(r->first_child, r);
    EXPECT_EQ(r->first_child, nullptr);
    // b is no longer a child, and null arguments are ignored. None of these calls may change
    // anything.
    xml_remove_child(b, r);
    xml_remove_child(nullptr, r);
    xml_remove_child(b, nullptr);
}

// xml_ext_value sets out to the value of the first EXT child. If there is none, or it has no
// value, out becomes the default. With the last argument true, out is left as it was.
TEST_F(XmlTest, ExtValue) {
    apr_xml_elem *with_ext = root("<FILE><EXT value=\".dat\"/><EXT value=\".bin\"/></FILE>");
    apr_xml_elem *without = root("<FILE><NAME value=\"a\"/></FILE>");
    apr_xml_elem *bare_ext = root("<FILE><EXT/></FILE>");
    ASSERT_TRUE(with_ext && without && bare_ext);
    DynString def = dstr_new_cstr(".exe");

    DynString out = dstr_new_cstr("old");
    // ".dat" comes from the first EXT child; the later ".bin" is not used.
    xml_ext_value(with_ext, def, &out, false);
    EXPECT_STREQ(dstr_cstr(out), ".dat");

    xml_ext_value(without, def, &out, false);
    // The default handle itself is stored, not a copy of its text.
    EXPECT_EQ(out, def) << "the default is shared";

    dstr_assign_cstr(&out, "kept");
    xml_ext_value(with_ext, def, &out, true);
    EXPECT_STREQ(dstr_cstr(out), "kept");

    xml_ext_value(bare_ext, def, &out, false);
    EXPECT_EQ(out, def);

    xml_ext_value(nullptr, def, &out, false);
    EXPECT_EQ(out, def);
    // A null output pointer is accepted and writes nothing.
    xml_ext_value(with_ext, def, nullptr, false);

    // An empty default is passed on just as any other default.
    DynString empty = dstr_empty_block;
    xml_ext_value(without, empty, &out, false);
    EXPECT_EQ(out, dstr_empty_block);

    dstr_release(&out);
    dstr_release(&def);
}

// A document the size of a big product: many modules with many files.
std::string big_document(int modules, int files) {
    // Each FILE record is about 154 bytes, so 2500 modules of 25 files, 62,500 files in all, come
    // to roughly 9.6 MB. The assert below checks the text passes 8 MiB.
    std::string text = "<?xml version=\"1.0\"?>\n<PRODUCT>\n";
    for (int m = 0; m < modules; ++m) {
        text += " <MODULE><NAME value=\"M" + std::to_string(m) + "\"/>";
        for (int f = 0; f < files; ++f) {
            text += "<FILE><NAME value=\"f" + std::to_string(f) +
                    ".dat\"/><ZIPSIZE value=\"123\"/><CHECKSUM type=\"file\" value=\"" +
                    std::string(64, 'a') + "\"/></FILE>";
        }
        text += "</MODULE>\n";
    }
    return text + "</PRODUCT>\n";
}

TEST_F(XmlTest, LargeDocuments) {
    const int modules = 2500, files = 25;
    const std::string text = big_document(modules, files);
    ASSERT_GT(text.size(), 8u * 1024 * 1024);

    // Both documents are parsed into pool_ before the loop body runs, and both are checked the
    // same way.
    for (apr_xml_doc *doc : {xml_parse_file(write_file("big.xml", text).c_str(), pool_),
                             xml_parse_buffer(text.data(), text.size(), pool_)}) {
        ASSERT_NE(doc, nullptr);
        int seen_modules = 0, seen_files = 0;
        apr_xml_elem *last = nullptr;
        for (apr_xml_elem *m = xml_find_sibling(doc->root->first_child, "MODULE"); m;
             m = xml_find_sibling(m->next, "MODULE")) {
            last = m;
            ++seen_modules;
            for (apr_xml_elem *f = xml_find_sibling(m->first_child, "FILE"); f;
                 f = xml_find_sibling(f->next, "FILE")) {
                ++seen_files;
            }
        }
        EXPECT_EQ(seen_modules, modules);
        EXPECT_EQ(seen_files, modules * files);
        // The backward search from the first child with no stop must end at the module the forward
        // walk saw last.
        EXPECT_EQ(xml_find_last_sibling_before(doc->root->first_child, "MODULE", nullptr), last);
        EXPECT_EQ(std::string(xml_child_attr(last, "NAME", "value")),
                  "M" + std::to_string(modules - 1));
    }

    // A truncated copy of the same document is refused.
    EXPECT_EQ(xml_parse_buffer(text.data(), text.size() - 20, pool_), nullptr);
    // Half the document, from a file, ends mid-tree and must be refused too.
    EXPECT_EQ(xml_parse_file(write_file("cut.xml", text.substr(0, text.size() / 2)).c_str(), pool_),
              nullptr);
}

// Nested elements: the parser takes 256 levels and refuses deeper documents
// rather than exhausting its stack.
std::string nested(int levels) {
    // Wraps LEAF in levels - 1 E elements, so nested(256) is 256 levels deep counting LEAF.
    std::string text;
    for (int i = 1; i < levels; ++i) text += "<E>";
    text += "<LEAF value=\"deep\"/>";
    for (int i = 1; i < levels; ++i) text += "</E>";
    return text;
}

TEST_F(XmlTest, DeepNesting) {
    apr_xml_elem *e = root(nested(256));
    ASSERT_NE(e, nullptr);
    // 254 steps from the root (level 1) reach the E at level 255, whose child is LEAF.
    for (int i = 2; i < 256; ++i) e = e->first_child;
    EXPECT_STREQ(xml_child_attr(e, "LEAF", "value"), "deep");

    // One level past 256 is refused. A depth of 100000 read from a file must also fail with null
    // and not crash.
    EXPECT_EQ(parse(nested(257)), nullptr);
    EXPECT_EQ(xml_parse_file(write_file("deep.xml", nested(100000)).c_str(), pool_), nullptr);
}

// A document type may carry an internal subset of comments, processing
// instructions and blanks, whatever they hold; one that declares anything
// is refused by every parse function, before the parser sees the
// declaration: a default attribute or an entity would be copied into every
// place that uses it.
TEST_F(XmlTest, DocumentTypesThatDeclareAnythingAreRefused) {
    // Each prolog row is put in front of the same body and run through all three parse functions.
    const std::string body = "<R><A/><A/></R>";
    struct Row {
        const char *name;
        std::string prolog;
        bool parses;
    };
    // A quoted "]>" in an identifier, declarations inside a comment, and declarations inside a
    // processing instruction do not end or fill the subset. Any real declaration, even one after a
    // comment, is refused.
    const std::vector<Row> rows = {
        {"no document type", "", true},
        {"name only", "<!DOCTYPE R>", true},
        {"external identifier", "<!DOCTYPE R SYSTEM \"r.dtd\">", true},
        {"empty subset", "<!DOCTYPE R []>", true},
        {"comment holding xmlns", "<!DOCTYPE R [<!-- a xmlns b xmlns:p=\"u\" -->]>", true},
        {"comment holding declarations",
         "<!DOCTYPE R [\n  <!-- <!ATTLIST A v CDATA \"x\"> <!ENTITY e \"y\"> ]> -->\n]>", true},
        {"processing instruction", "<!DOCTYPE R [<?pi <!ELEMENT A ANY> ?>]>", true},
        {"quoted bracket in the identifier", "<!DOCTYPE R SYSTEM \"a]>[b\" [ ]>", true},
        {"element declaration", "<!DOCTYPE R [<!ELEMENT A EMPTY>]>", false},
        {"default attribute",
         "<!DOCTYPE R [<!ATTLIST A v CDATA \"" + std::string(4096, 'v') + "\">]>", false},
        {"namespace by default attribute", "<!DOCTYPE R [<!ATTLIST A xmlns:p CDATA \"urn:u\">]>",
         false},
        {"entity", "<!DOCTYPE R [<!ENTITY e \"text\">]>", false},
        {"notation", "<!DOCTYPE R [<!NOTATION n SYSTEM \"n\">]>", false},
        {"parameter-entity reference", "<!DOCTYPE R [%p;]>", false},
        {"declaration after a comment", "<!DOCTYPE R [<!-- c --><!ATTLIST A v CDATA \"x\">]>",
         false},
    };
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string t = row.prolog + body;
        EXPECT_EQ(xml_parse_buffer(t.data(), t.size(), pool_) != nullptr, row.parses);
        EXPECT_EQ(xml_parse_markup(t.data(), t.size(), pool_) != nullptr, row.parses);
        const std::string path = write_file("dt" + std::to_string(i++) + ".xml", t);
        EXPECT_EQ(xml_parse_file(path.c_str(), pool_) != nullptr, row.parses);
    }
}

// A document costs its budget what its tree and the parser take; the pool
// that holds it gives that back when it goes, and a parse that fails keeps
// nothing. Past the budget no parse function gives a document, and the
// budget says why.
TEST_F(XmlTest, BudgetIsTakenByDocumentsAndGivenBackByTheirPools) {
    // 20000 elements, each with one attribute, give a cost large enough to measure.
    std::string text = "<R>";
    for (int i = 0; i < 20000; ++i) text += "<F n=\"" + std::to_string(i) + "\"/>";
    text += "</R>";
    const std::string path = write_file("budget.xml", text);
    using Parse = std::function<apr_xml_doc *(apr_pool_t *, XmlBudget *)>;
    const std::vector<std::pair<const char *, Parse>> parses = {
        {"buffer", [&](apr_pool_t *p,
                       XmlBudget *b) { return xml_parse_buffer(text.data(), text.size(), p, b); }},
        {"markup", [&](apr_pool_t *p,
                       XmlBudget *b) { return xml_parse_markup(text.data(), text.size(), p, b); }},
        {"file", [&](apr_pool_t *p, XmlBudget *b) { return xml_parse_file(path.c_str(), p, b); }},
    };
    // Twenty thousand elements and attributes cost at least their records.
    const uint64_t least = 20000 * (XML_ELEMENT_BYTES + XML_ATTRIBUTE_BYTES);
    for (const auto &[name, parse] : parses) {
        SCOPED_TRACE(name);
        XmlBudget budget;
        // 64 MiB is far more than this document costs, so the first parse must succeed.
        xml_budget_init(&budget, 64u << 20);
        apr_pool_t *doc_pool = nullptr;
        ASSERT_EQ(apr_pool_create(&doc_pool, pool_), APR_SUCCESS);
        apr_xml_doc *doc = parse(doc_pool, &budget);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(budget.refusal, XML_REFUSED_NONE);
        // The cost is whatever the parse took from the budget.
        const uint64_t cost = (64u << 20) - budget.left;
        EXPECT_GE(cost, least);
        apr_pool_destroy(doc_pool);
        // Destroying the pool that holds the document returns the whole cost.
        EXPECT_EQ(budget.left, 64u << 20);

        // One byte short of that cost: refused, and nothing kept.
        xml_budget_init(&budget, cost - 1);
        ASSERT_EQ(apr_pool_create(&doc_pool, pool_), APR_SUCCESS);
        EXPECT_EQ(parse(doc_pool, &budget), nullptr);
        EXPECT_EQ(budget.refusal, XML_REFUSED_BUDGET);
        EXPECT_EQ(budget.left, cost - 1);
        // A malformed document keeps nothing either.
        const std::string cut = text.substr(0, text.size() - 1);
        xml_budget_init(&budget, 64u << 20);
        EXPECT_EQ(xml_parse_buffer(cut.data(), cut.size(), doc_pool, &budget), nullptr);
        EXPECT_EQ(budget.refusal, XML_REFUSED_MALFORMED);
        EXPECT_EQ(budget.left, 64u << 20);
        apr_pool_destroy(doc_pool);
    }
    // A null budget is unlimited: any take succeeds.
    EXPECT_TRUE(xml_budget_take(nullptr, UINT64_MAX));
    XmlBudget small;
    xml_budget_init(&small, 10);
    // A take larger than left fails and takes nothing, so the take of exactly 10 that follows
    // succeeds and leaves 0.
    EXPECT_FALSE(xml_budget_take(&small, 11));
    EXPECT_TRUE(xml_budget_take(&small, 10));
    EXPECT_EQ(small.left, 0u);
    // give adds back to left.
    xml_budget_give(&small, 4);
    EXPECT_EQ(small.left, 4u);
}

// The text in memory is fed in pieces as a file is read: a budget that
// holds the document read from its file holds it from memory too, where one
// piece of the whole text was charged as a token that long.
TEST_F(XmlTest, TextInMemoryCostsItsBudgetWhatItsFileDoes) {
    // 200000 elements make a text of a few MB, well over the 1 MiB margin used below.
    std::string text = "<R>";
    for (int i = 0; i < 200000; ++i) text += "<F n=\"" + std::to_string(i) + "\"/>";
    text += "</R>";
    const std::string path = write_file("pieces.xml", text);
    XmlBudget budget;
    xml_budget_init(&budget, 1u << 30);
    apr_pool_t *doc_pool = nullptr;
    ASSERT_EQ(apr_pool_create(&doc_pool, pool_), APR_SUCCESS);
    ASSERT_NE(xml_parse_file(path.c_str(), doc_pool, &budget), nullptr);
    // The cost of the file parse sets the allowance for the memory parses.
    const uint64_t cost = (1u << 30) - budget.left;
    apr_pool_destroy(doc_pool);
    // What the file costs and a MiB more, far less than four times the text.
    ASSERT_LT(1u << 20, text.size());
    // Both memory parse functions are called through the same four-argument signature.
    for (auto parse : {xml_parse_buffer, xml_parse_markup}) {
        xml_budget_init(&budget, cost + (1u << 20));
        ASSERT_EQ(apr_pool_create(&doc_pool, pool_), APR_SUCCESS);
        EXPECT_NE(parse(text.data(), text.size(), doc_pool, &budget), nullptr);
        EXPECT_EQ(budget.refusal, XML_REFUSED_NONE);
        apr_pool_destroy(doc_pool);
    }
}

// A document whose tree needs more memory than the process may have: the
// tree builder's pool finds none, and every parse function ends without a
// document and says so, where the builder would go on with a NULL copy and
// die of the signal. Run in a child whose address space is bounded.
TEST_F(XmlTest, AFailedAllocationEndsTheParseWithoutASignal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any bound allows";
#else
    // The reserve holds all 4,000,007 bytes (a million 4-byte elements and the root tags), so the
    // text is built in a single allocation before the fork.
    std::string text = "<R>";
    text.reserve(4u << 20);
    for (int i = 0; i < 1000000; ++i) text += "<a/>";
    text += "</R>";
    const std::string path = write_file("large.xml", text);
    // which selects the markup, buffer or file parse. Each one runs in its own child.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // The child inherits pool_, text and the open test state. Only the child lowers its limit.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The tree of a million elements takes over 100 MB; the child
            // may grow by 32 MB.
            long pages = 0;
            // The first field of /proc/self/statm is the current virtual size in pages. It sets
            // the base to which 32 MiB is added.
            FILE *statm = std::fopen("/proc/self/statm", "r");
            // Exit codes 3 and 4 mark setup failures, and 1 a wrong parse result. The parent
            // accepts only 0.
            if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
            std::fclose(statm);
            const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize());
            rlimit limit{now + (32u << 20), now + (32u << 20)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            XmlBudget budget;
            // The budget is effectively unlimited, so the refusal must come from a failed
            // allocation and not from the budget.
            xml_budget_init(&budget, UINT64_MAX / 2);
            apr_xml_doc *doc =
                which == 0   ? xml_parse_markup(text.data(), text.size(), pool_, &budget)
                : which == 1 ? xml_parse_buffer(text.data(), text.size(), pool_, &budget)
                             : xml_parse_file(path.c_str(), pool_, &budget);
            // _exit leaves without running exit handlers or destructors of the state copied from
            // the parent.
            _exit(doc == nullptr && budget.refusal == XML_REFUSED_MEMORY ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that died of a signal is reported with its signal number before the exit status
        // is checked.
        ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
#endif
}

}  // namespace
