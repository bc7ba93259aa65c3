// The message names against the product catalogue and the library's published
// ids: what the compiler cannot see when it checks each call's argument count.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/logcontext.h"
#include "logging/msgcat.h"
#include "updateapi/UpdateReport.h"

namespace {

// A named call with the wrong argument count, an engine number where a
// catalogue id belongs, or a bare number does not compile.
template <typename Id>
concept Reportable1 = requires(Id id) {
    report_1(nullptr, 0, 0, id, nullptr, "");
};
template <typename Id>
concept Loggable1 = requires(Id id) {
    log_message1(nullptr, 0, 0, 0, id, "");
};

static_assert(Reportable1<decltype(MSG_UNSAFE_PATH)>);
static_assert(Reportable1<decltype(MSG_SIG_CHECK)>);
static_assert(!Reportable1<decltype(MSG_OPEN_FAILED)>);
static_assert(!Reportable1<int>);
static_assert(Loggable1<decltype(MSG_APP_STARTED)>);
static_assert(!Loggable1<decltype(MSG_APP_PROXY)>);
static_assert(!Loggable1<decltype(MSG_SIG_CHECK)>);
static_assert(!Loggable1<int>);

class ProductCatalogue : public ::testing::Test {
   protected:
    void SetUp() override {
        char16_t *wide = nullptr;
        ASSERT_EQ(enc_utf8_to_wide(&wide, DVX_MESSAGE_CATALOGUE), 0);
        int rc = msgcat_open(&cat_, wide);
        mem_free(wide);
        ASSERT_EQ(rc, 0) << DVX_MESSAGE_CATALOGUE;
    }
    void TearDown() override { msgcat_close(&cat_); }

    // True when id has a text taking exactly count arguments.
    bool takes(int32_t id, int count) {
        const char16_t *args[MSGCAT_MAX_ARGS + 1] = {};
        for (int i = 0; i < count && i < MSGCAT_MAX_ARGS; ++i) args[i] = u"x";
        char16_t *text = nullptr;
        int rc = msgcat_get_wide(cat_, &text, id, args);
        enc_wide_release(&text);
        return rc == 0;
    }
    // The argument count of id's text, -1 when it has none.
    int arguments_of(int32_t id) {
        for (int n = 0; n <= MSGCAT_MAX_ARGS; ++n) {
            if (takes(id, n)) return n;
        }
        return -1;
    }

    MessageCatalogue *cat_ = nullptr;
};

// The header and the catalogue come from one source in one build step; a
// stale header or a catalogue built from another source shows here.
TEST_F(ProductCatalogue, EveryNameHasItsTextAndEveryTextItsName) {
    std::set<int32_t> named;
    for (const MsgName &m : kMsgNames) {
        named.insert(m.id);
        EXPECT_EQ(arguments_of(m.id), m.arg_count) << m.name << " (id " << m.id << ")";
    }
    ASSERT_GT(named.size(), 200u);
    for (uint32_t id = 0; id <= cat_->table.highest_id; ++id) {
        if (named.count(static_cast<int32_t>(id)) == 0) {
            EXPECT_EQ(arguments_of(static_cast<int32_t>(id)), -1) << "id " << id << " has no name";
        }
    }
}

TEST_F(ProductCatalogue, NamesAreUnique) {
    std::map<std::string, int32_t> seen;
    for (const MsgName &m : kMsgNames) {
        EXPECT_TRUE(seen.emplace(m.name, m.id).second) << m.name;
    }
}

// The engine reports numbers and the host sees report_map_message_id's ids:
// a message whose engine number the map does not turn into its own id would
// reach the log with another message's text, or none.
TEST_F(ProductCatalogue, TheEngineNumbersArePublishedUnderTheirIds) {
    std::map<int32_t, const MsgName *> by_engine;
    size_t remapped = 0;
    for (const MsgName &m : kMsgNames) {
        if (m.id >= 1000) {
            EXPECT_EQ(m.engine, -1) << m.name << ": only the library has engine numbers";
            continue;
        }
        const int32_t number = m.engine >= 0 ? m.engine : m.id;
        by_engine[number] = &m;
        EXPECT_EQ(report_map_message_id(number), m.id) << m.name << " (number " << number << ")";
        if (m.engine >= 0) ++remapped;
    }
    EXPECT_EQ(remapped, 4u);
    // Every number the map publishes under an id of its own has a named message
    // behind it, reported under that number.
    for (int32_t number = 0; number <= 1000; ++number) {
        const int32_t id = report_map_message_id(number);
        if (id == MSG_UNKNOWN.id && number != MSG_UNKNOWN.id) continue;
        auto it = by_engine.find(number);
        if (it == by_engine.end()) {
            // A published id without a text: a message the library may report in future.
            EXPECT_EQ(arguments_of(id), -1) << "number " << number << " is published as " << id;
            continue;
        }
        EXPECT_EQ(it->second->id, id) << it->second->name;
    }
}

}  // namespace
