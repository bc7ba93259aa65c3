// Runner-test helpers: recording callbacks and the runtime for the program.
#include "tests/unit/extprog/extprog_fixture.h"

#include <cstdlib>
#include <fstream>

#include "foundation/encoding.h"
#include "foundation/xml.h"
#include "tests/support/apr_env.h"

namespace extprog_test {

namespace {

const ::testing::Environment *const kAprEnvironment = dvx_test::register_apr_environment();

// on_output has no user pointer: the chunks go to one list.
std::vector<std::pair<std::string, int32_t>> g_output;

int32_t record_output(const char *text, int32_t type) {
    g_output.emplace_back(text, type);
    return 0;
}

int32_t record_message(int32_t level, int32_t code, int32_t id, void *user_context,
                       const char16_t *const *args) {
    auto *list = static_cast<std::vector<Message> *>(user_context);
    Message m{level, code, id, {}};
    for (size_t i = 0; args != nullptr && args[i] != nullptr; ++i) {
        DynString s = dstr_empty_block;
        dstr_assign_wide(&s, args[i]);
        m.args.emplace_back(dstr_cstr(s), dstr_length(s));
        dstr_release(&s);
    }
    list->push_back(m);
    return 0;
}

void caption_text(void *, int32_t id, DynString *out) {
    std::string text = "caption " + std::to_string(id);
    dstr_assign_cstr(out, text.c_str());
}

int restore_step(void *owner, DynString caption, apr_xml_elem *module, int32_t mode) {
    auto *recorder = static_cast<RestoreRecorder *>(owner);
    const char *name = xml_attr_value(module, "NAME");
    recorder->calls.push_back(
        {std::string(dstr_cstr(caption), dstr_length(caption)), name != nullptr ? name : "", mode});
    return recorder->result;
}

}  // namespace

void ExtProgTest::SetUp() {
    TempDirTest::SetUp();
    g_output.clear();
    session_.on_message = record_message;
    session_.user_context = &messages_;
    session_.on_output = record_output;
    session_.info_tree = nullptr;
    session_.owner = &restore_;
    session_.catalogue_text = caption_text;
    session_.on_program_failure = restore_step;
    args_file_ = path("args.txt");
}

void ExtProgTest::TearDown() {
    unsetenv("DVX_CHILD_ARGS_FILE");
    TempDirTest::TearDown();
}

int ExtProgTest::run(const std::string &program, const std::string &arguments, int32_t limit,
                     int fail, int terminate, int32_t *exit_code, int capture,
                     const std::string &module) {
    dvx_test::Str dir("/opt/dorvinax");
    dvx_test::Str mod(module);
    dvx_test::Str prog(program);
    dvx_test::Str args(arguments);
    return extprog_run(&session_, dir.get(), mod.get(), prog.get(), args.get(), limit, fail,
                       terminate, 0, exit_code, capture);
}

int ExtProgTest::run_argv(const std::string &program, const std::vector<std::string> &leading,
                          const std::string &arguments, int32_t limit, int fail,
                          int32_t *exit_code) {
    std::vector<const char *> vec;
    for (const std::string &a : leading) vec.push_back(a.c_str());
    vec.push_back(nullptr);
    dvx_test::Str dir("/opt/dorvinax");
    dvx_test::Str mod("SELFUPDATE");
    dvx_test::Str prog(program);
    dvx_test::Str args(arguments);
    return extprog_run_argv(&session_, dir.get(), mod.get(), prog.get(), vec.data(), args.get(),
                            limit, fail, 0, 0, exit_code, 1);
}

std::string ExtProgTest::output(int32_t type) const {
    std::string all;
    for (const auto &c : g_output)
        if (c.second == type) all += c.first;
    return all;
}

std::vector<std::string> ExtProgTest::chunks(int32_t type) const {
    std::vector<std::string> list;
    for (const auto &c : g_output)
        if (c.second == type) list.push_back(c.first);
    return list;
}

std::vector<int32_t> ExtProgTest::ids() const {
    std::vector<int32_t> list;
    for (const Message &m : messages_) list.push_back(m.id);
    return list;
}

const Message *ExtProgTest::find(int32_t id) const {
    for (const Message &m : messages_)
        if (m.id == id) return &m;
    return nullptr;
}

std::string ExtProgTest::output_value(const std::string &key) const {
    std::string all = output(0);
    size_t at = all.find(key + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 1;
    size_t end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> ExtProgTest::child_args() const {
    std::vector<std::string> list;
    std::ifstream in(args_file_, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos < data.size()) {
        size_t colon = data.find(':', pos);
        if (colon == std::string::npos) break;
        size_t length = std::strtoull(data.substr(pos, colon - pos).c_str(), nullptr, 10);
        list.push_back(data.substr(colon + 1, length));
        pos = colon + 1 + length + 1;
    }
    return list;
}

void ExtProgTest::set_tree(const std::string &xml) {
    session_.info_tree = xml_parse_buffer(xml.data(), xml.size(), pool_);
    ASSERT_NE(session_.info_tree, nullptr) << xml;
}

}  // namespace extprog_test
