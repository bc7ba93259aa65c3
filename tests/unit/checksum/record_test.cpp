// Tests of checksum records in information-file XML: type matching, reading
// and the choice among an element's children.
#include <cstring>
#include <string>

#include "foundation/xml.h"
#include "platform/checksum.h"
#include "tests/unit/checksum/checksum_fixture.h"

namespace checksum_test {
namespace {

class RecordTest : public ChecksumTest {
   protected:
    // Parses the XML into the fixture's pool and returns its root element. On a parse failure it
    // adds a failure and returns null, so callers must test the result.
    apr_xml_elem *root(const std::string &xml) {
        apr_xml_doc *doc = xml_parse_buffer(xml.data(), xml.size(), pool_);
        EXPECT_NE(doc, nullptr) << xml;
        return doc != nullptr ? doc->root : nullptr;
    }
};

struct MatchCase {
    const char *xml;
    // Entry i is the expected result for type i.
    bool matches[6];  // types 0 to 5
};

// A CHECKSUM element matches only by its exact upper-case type attribute: IDX 0, INFO 1, FILE 2,
// PEFILE 3, ZIP 4, OLDFILE 5. The legacy names MD5, FILEMD5, PEFILEMD5, ZIPMD5 and OLDFILEMD5
// match types 1 to 5 whatever attributes they carry. No legacy name matches type 0.
TEST_F(RecordTest, TypeMatches) {
    const MatchCase cases[] = {
        {"<CHECKSUM type=\"IDX\"/>", {true, false, false, false, false, false}},
        {"<CHECKSUM type=\"INFO\"/>", {false, true, false, false, false, false}},
        {"<CHECKSUM type=\"FILE\"/>", {false, false, true, false, false, false}},
        {"<CHECKSUM type=\"PEFILE\"/>", {false, false, false, true, false, false}},
        {"<CHECKSUM type=\"ZIP\"/>", {false, false, false, false, true, false}},
        {"<CHECKSUM type=\"OLDFILE\"/>", {false, false, false, false, false, true}},
        {"<CHECKSUM type=\"file\"/>", {false, false, false, false, false, false}},
        {"<CHECKSUM type=\"FILEMD5\"/>", {false, false, false, false, false, false}},
        {"<CHECKSUM/>", {false, false, false, false, false, false}},
        {"<MD5/>", {false, true, false, false, false, false}},
        {"<FILEMD5/>", {false, false, true, false, false, false}},
        {"<PEFILEMD5/>", {false, false, false, true, false, false}},
        {"<ZIPMD5/>", {false, false, false, false, true, false}},
        {"<OLDFILEMD5 type=\"IDX\"/>", {false, false, false, false, false, true}},
        {"<IDX/>", {false, false, false, false, false, false}},
        {"<filemd5/>", {false, false, false, false, false, false}},
    };
    for (const auto &c : cases) {
        apr_xml_elem *e = root(c.xml);
        ASSERT_NE(e, nullptr);
        for (int32_t type = 0; type < 6; ++type) {
            EXPECT_EQ(checksum_record_type_matches(e, type), c.matches[type])
                << c.xml << " type " << type;
        }
        EXPECT_FALSE(checksum_record_type_matches(e, 6));
        EXPECT_FALSE(checksum_record_type_matches(e, -1));
    }
    EXPECT_FALSE(checksum_record_type_matches(nullptr, 2));
    // A zeroed element has a null name, and it must match no type.
    apr_xml_elem nameless;
    memset(&nameless, 0, sizeof(nameless));
    EXPECT_FALSE(checksum_record_type_matches(&nameless, 2));
}

struct ReadCase {
    const char *xml;
    int32_t type;
    bool ok;
    int32_t algorithm;
    const char *value;
};

// A CHECKSUM record needs its own type, an algorithm of exactly MD5 (0) or SHA256 (1), and a
// value, which may be empty. A legacy record needs only a value and always gives algorithm 0, even
// when it carries algorithm="SHA256".
TEST_F(RecordTest, Read) {
    const ReadCase cases[] = {
        {"<CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"aa\"/>", 2, true, 0, "aa"},
        {"<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"bb\"/>", 2, true, 1, "bb"},
        {"<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"\"/>", 4, true, 1, ""},
        {"<CHECKSUM type=\"FILE\" algorithm=\"sha256\" value=\"bb\"/>", 2, false, 0, nullptr},
        {"<CHECKSUM type=\"FILE\" algorithm=\"SHA-256\" value=\"bb\"/>", 2, false, 0, nullptr},
        {"<CHECKSUM type=\"FILE\" value=\"bb\"/>", 2, false, 0, nullptr},
        {"<CHECKSUM type=\"FILE\" algorithm=\"MD5\"/>", 2, false, 0, nullptr},
        {"<CHECKSUM type=\"ZIP\" algorithm=\"MD5\" value=\"cc\"/>", 2, false, 0, nullptr},
        {"<FILEMD5 value=\"dd\"/>", 2, true, 0, "dd"},
        {"<FILEMD5 algorithm=\"SHA256\" value=\"dd\"/>", 2, true, 0, "dd"},
        {"<FILEMD5/>", 2, false, 0, nullptr},
        {"<ZIPMD5 value=\"ee\"/>", 2, false, 0, nullptr},
        {"<MD5 value=\"ff\"/>", 1, true, 0, "ff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        apr_xml_elem *e = root(c.xml);
        ASSERT_NE(e, nullptr);
        // The sentinel values show that a failed read leaves both outputs untouched.
        int32_t algorithm = 77;
        const char *value = "untouched";
        EXPECT_EQ(checksum_record_read(e, c.type, &algorithm, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(algorithm, c.algorithm);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(algorithm, 77);
            EXPECT_STREQ(value, "untouched");
        }
    }
}

struct FindCase {
    const char *name;
    const char *children;
    int32_t type;
    int status;
    int32_t algorithm;
    const char *value;
};

// The first readable CHECKSUM of the type wins over legacy records placed before or after it.
// Among legacy records the last one wins. An unreadable CHECKSUM is skipped. When nothing is found
// the result is 519, the algorithm is left at 77 and the value stays null.
TEST_F(RecordTest, FindRecordOrder) {
    const FindCase cases[] = {
        {"checksum wins over legacy before and after",
         "<FILEMD5 value=\"before\"/><CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"chk\"/>"
         "<FILEMD5 value=\"after\"/>",
         2, 0, 1, "chk"},
        {"last legacy wins", "<FILEMD5 value=\"first\"/><FILEMD5 value=\"second\"/>", 2, 0, 0,
         "second"},
        {"first checksum wins",
         "<CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"one\"/>"
         "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"two\"/>",
         2, 0, 0, "one"},
        {"other types ignored",
         "<CHECKSUM type=\"ZIP\" algorithm=\"MD5\" value=\"zip\"/><ZIPMD5 value=\"zipmd5\"/>"
         "<FILEMD5 value=\"file\"/>",
         2, 0, 0, "file"},
        {"zip type", "<FILEMD5 value=\"file\"/><ZIPMD5 value=\"zipmd5\"/>", 4, 0, 0, "zipmd5"},
        {"unreadable checksum skipped",
         "<FILEMD5 value=\"legacy\"/><CHECKSUM type=\"FILE\" algorithm=\"SHA1\" value=\"x\"/>", 2,
         0, 0, "legacy"},
        {"none", "<NAME value=\"a.dll\"/><SIZE value=\"3\"/>", 2, 519, 77, nullptr},
        {"no children", "", 2, 519, 77, nullptr},
        {"type out of range", "<FILEMD5 value=\"x\"/>", 9, 519, 77, nullptr},
        {"idx has no legacy", "<MD5 value=\"x\"/>", 0, 519, 77, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        apr_xml_elem *e = root(std::string("<FILE>") + c.children + "</FILE>");
        ASSERT_NE(e, nullptr);
        int32_t algorithm = 77;
        const char *value = nullptr;
        EXPECT_EQ(checksum_find_record(e, c.type, &algorithm, &value), c.status);
        EXPECT_EQ(algorithm, c.algorithm);
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_STREQ(value, c.value);
    }
}

TEST_F(RecordTest, FindRecordNamelessChildAndArguments) {
    apr_xml_elem *e = root("<FILE><FILEMD5 value=\"a\"/><X/><FILEMD5 value=\"b\"/></FILE>");
    ASSERT_NE(e, nullptr);
    // A child without a name ends the walk.
    e->first_child->next->name = nullptr;
    int32_t algorithm = 77;
    const char *value = nullptr;
    // The walk stops with 530 at the nameless child, but keeps the value "a" found before it, so
    // "b" is never reached.
    EXPECT_EQ(checksum_find_record(e, 2, &algorithm, &value), 530);
    EXPECT_STREQ(value, "a");
    // A null element or a null output pointer returns 556.
    EXPECT_EQ(checksum_find_record(nullptr, 2, &algorithm, &value), 556);
    EXPECT_EQ(checksum_find_record(e, 2, nullptr, &value), 556);
    EXPECT_EQ(checksum_find_record(e, 2, &algorithm, nullptr), 556);
}

}  // namespace
}  // namespace checksum_test
