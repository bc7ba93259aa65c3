// Runner-test helpers: recording callbacks and the runtime for the program.
#include "tests/unit/extprog/extprog_fixture.h"

#include <cstdlib>
#include <fstream>

#include "foundation/encoding.h"
#include "tests/support/apr_env.h"

namespace extprog_test {

namespace {

// The call runs during static initialization, before any test in the binary. The returned pointer
// is kept only so that the call happens.
const ::testing::Environment *const kAprEnvironment = dvx_test::register_apr_environment();

// The chunks of every program go to one list.
std::vector<std::pair<std::string, int32_t>> g_output;

// The user context is ignored because every chunk goes to the global list, stored with its type in
// the order it arrives.
int32_t record_output(const char *text, int32_t type, void * /*user_context*/) {
    g_output.emplace_back(text, type);
    return 0;
}

// The argument list ends at a null pointer, and a null list gives a message with no arguments.
// Each UTF-16 argument is converted to UTF-8 through a DynString that starts as the empty block
// and is released after copying out its bytes.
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

}  // namespace

// The global output list outlives each test, so it is cleared here. Messages go to this fixture's
// own messages_ through user_context.
void ExtProgTest::SetUp() {
    TempDirTest::SetUp();
    g_output.clear();
    session_.on_message = record_message;
    session_.user_context = &messages_;
    session_.on_output = record_output;
    args_file_ = path("args.txt");
}

// The outcome is released after each run. DVX_CHILD_ARGS_FILE is removed so a value set by one
// test does not reach the next one's child.
void ExtProgTest::TearDown() {
    extprog_outcome_release(&outcome_);
    unsetenv("DVX_CHILD_ARGS_FILE");
    TempDirTest::TearDown();
}

namespace {

// The pointer array ends with nullptr and points into argv's strings, which live until the call
// returns.
int run_with(ExtProgSession *session, ExtProgOutcome *outcome, const std::vector<std::string> &argv,
             int32_t limit, int terminate, int32_t *exit_code, int capture,
             const std::string &module, bool relaunch) {
    std::vector<const char *> vec;
    for (const std::string &a : argv) vec.push_back(a.c_str());
    vec.push_back(nullptr);
    dvx_test::Str dir("/opt/dorvinax");
    dvx_test::Str mod(module);
    ExtProgOptions options{};
    options.own_dir = dir.get();
    options.module_name = mod.get();
    options.argv = vec.data();
    options.time_limit = limit;
    options.terminate_on_timeout = terminate != 0;
    options.relaunch = relaunch;
    options.capture = capture != 0;
    int rc = extprog_run(session, &options, outcome);
    // Left alone, as a caller's variable would be, when the program never ended.
    if (exit_code != nullptr && outcome->exited) *exit_code = outcome->code;
    return rc;
}

}  // namespace

// The placeholder word is split along with the arguments and then replaced by program, so the
// program name is passed exactly as given.
int ExtProgTest::run(const std::string &program, const std::string &arguments, int32_t limit,
                     int terminate, int32_t *exit_code, int capture, const std::string &module,
                     bool relaunch) {
    // A command line begins with its program, which the rules read apart.
    std::vector<std::string> argv;
    dvx_test::Str text("\"program\" " + arguments);
    int rc = extprog_split_command_line(text.get(), &argv);
    EXPECT_EQ(rc, 0) << "cannot split " << arguments;
    if (rc != 0) return rc;
    argv[0] = program;
    return run_with(&session_, &outcome_, argv, limit, terminate, exit_code, capture, module,
                    relaunch);
}

// Always captures output and uses module "SELFUPDATE"; only the limits, termination and relaunch
// vary.
int ExtProgTest::run_argv(const std::vector<std::string> &argv, int32_t limit, int terminate,
                          int32_t *exit_code, bool relaunch) {
    return run_with(&session_, &outcome_, argv, limit, terminate, exit_code, 1, "SELFUPDATE",
                    relaunch);
}

void ExtProgTest::clear_output() {
    g_output.clear();
}

// Joins all chunks of one type in arrival order, across every program run since the last clear.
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

// Finds the first "key=" in the type-0 output and returns the text up to the next newline, or to
// the end. For "A=1\nB=2\n" and key B, "B=" is at 4, so the value runs from 6 to the newline at 7,
// giving "2". A missing key gives "".
std::string ExtProgTest::output_value(const std::string &key) const {
    std::string all = output(0);
    size_t at = all.find(key + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 1;
    size_t end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Reads records of the form decimal length, colon, that many bytes, then one separator byte. For
// example "3:abc\n5:hello\n" gives {"abc", "hello"}, and parsing stops when no colon is left.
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

}  // namespace extprog_test
