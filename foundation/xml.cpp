// XML parsing into APR-util element trees, and the helpers that read and change them.
#include "foundation/xml.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include <apr_file_io.h>
#include <apr_strings.h>

#include "foundation/holders.h"

void xml_budget_init(XmlBudget *budget, uint64_t bytes) {
    if (budget == nullptr) return;
    budget->left = bytes;
    budget->refusal = XML_REFUSED_NONE;
}

bool xml_budget_take(XmlBudget *budget, uint64_t bytes) {
    if (budget == nullptr) return true;
    if (bytes > budget->left) return false;
    budget->left -= bytes;
    return true;
}

void xml_budget_give(XmlBudget *budget, uint64_t bytes) {
    if (budget != nullptr) budget->left += bytes;
}

namespace {

// The parser takes up a token that one feed leaves unfinished and scans it
// again from its start when the next feed comes, and it copies every feed
// into a buffer of its own: fed in pieces of a fixed size k, a token of n
// bytes (one long attribute value, comment, tag or reference in text) is
// scanned n*n/k times over, minutes at the bounds of an information file;
// fed in large pieces, every document holds a large buffer. So a piece is
// small while no token is open across it, and twice the open token's length
// while one is: the scans of a token stay within a few times its length.
constexpr apr_size_t kFirstFileRead = 64u * 1024;
constexpr apr_size_t kFirstMarkupFeed = 64u * 1024;
// The tokenizer takes an int length, so a huge buffer goes in in pieces.
constexpr apr_size_t kFeedChunk = 1u << 30;

// How the code units of a document are laid out, as the parser tells from
// its first two bytes: a byte order mark or a NUL byte means UTF-16.
enum class Units { kBytes, kUtf16Le, kUtf16Be };

Units units_of(const char *text, apr_size_t length) {
    if (length < 2) return Units::kBytes;
    const auto b0 = static_cast<unsigned char>(text[0]);
    const auto b1 = static_cast<unsigned char>(text[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 != 0 && b1 == 0)) return Units::kUtf16Le;
    if ((b0 == 0xFE && b1 == 0xFF) || b0 == 0) return Units::kUtf16Be;
    return Units::kBytes;
}

// Bytes that may stand in a character or entity reference after its '&'.
bool reference_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
           c == '.' || c == '-' || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Follows the markup fed to the parser far enough to know what the parser
// will make of it before it does, a wrong guess costing time or a refusal
// of a document that is not well-formed anyway, never a result:
// - where the token that the input has left open began: a tag (with its
//   quoted values), a comment, a processing instruction, a CDATA section
//   or a reference in text;
// - how many elements, attributes and pieces of text the tree will hold: a
//   piece of text ends at each line end, each reference and each ']';
// - the namespace declarations (attributes named "xmlns" or "xmlns:..."):
//   the tree builder looks every declared URI up in the list of all
//   earlier ones, and every name up through the declarations of all
//   enclosing elements, so a document may carry only a few of them;
// - whether the internal subset of a document type declares anything. Its
//   comments and processing instructions declare nothing, whatever they
//   hold.
// A UTF-16 document is followed unit by unit.
class Scanner {
   public:
    void feed(const char *p, apr_size_t n) {
        if (!seen_start_) {
            units_ = units_of(p, n);
            seen_start_ = true;
        }
        // The parser holds what it could not take from the last piece with
        // this one.
        const uint64_t held = length() + n;
        if (held > longest_) longest_ = held;
        // The parser may hand over the text it holds at the end of a piece
        // as a piece of its own.
        in_run_ = false;
        if (units_ == Units::kBytes) {
            scan(p, n);
        } else {
            // Units outside ASCII are no markup: any byte of 0x80 or more
            // stands for them.
            char narrow[4096];
            apr_size_t k = 0;
            for (apr_size_t i = 0; i < n; ++i) {
                if (!have_half_) {
                    half_ = static_cast<unsigned char>(p[i]);
                    have_half_ = true;
                    continue;
                }
                have_half_ = false;
                const unsigned second = static_cast<unsigned char>(p[i]);
                const unsigned unit =
                    units_ == Units::kUtf16Le ? half_ | second << 8 : half_ << 8 | second;
                narrow[k++] = unit < 0x80 ? static_cast<char>(unit) : '\x80';
                if (k == sizeof narrow) {
                    scan(narrow, k);
                    k = 0;
                }
            }
            scan(narrow, k);
        }
    }
    // How long the token open at the end of what was fed is, in bytes; 0
    // for none.
    apr_size_t length() const {
        const apr_size_t open = state_ == kText ? 0 : fed_ - start_;
        return units_ == Units::kBytes ? open : 2 * open;
    }
    // Whether what was fed declares at most max namespaces and nothing in a
    // document type.
    bool acceptable(apr_size_t max) const { return !declares_ && declared_ <= max; }
    // What the tree of what was fed costs, the parser's copies of the
    // pieces it held left out.
    uint64_t tree_cost() const {
        const uint64_t copied = kept_ + (units_ == Units::kBytes ? wide_ : 2 * wide_);
        return elements_ * XML_ELEMENT_BYTES + new_elements_ * XML_NEW_NAME_BYTES +
               attributes_ * XML_ATTRIBUTE_BYTES + new_attributes_ * XML_NEW_NAME_BYTES +
               texts_ * XML_TEXT_BYTES + copied * XML_TEXT_QUARTERS / 4 + XML_DOCUMENT_BYTES;
    }
    uint64_t token_cost() const { return XML_TOKEN_COPIES * longest_ + XML_PARSE_BYTES; }

   private:
    enum State {
        kText,
        kOpen,
        kTag,
        kQuote,
        kComment,
        kPi,
        kCdata,
        kReference,
        kDoctype,       // <!DOCTYPE up to its internal subset or its end
        kDoctypeQuote,  // a quoted literal there
        kSubset,        // the internal subset, between '[' and ']'
        kSubsetOpen,    // after '<' there
        kSubsetComment,
        kSubsetPi,
        kSubsetEnd,  // after the subset's ']', up to '>'
    };
    static constexpr char kDeclaration[] = "xmlns";
    static constexpr int kDeclarationLength = sizeof kDeclaration - 1;

    void scan(const char *p, apr_size_t n) {
        const char *const first = p;
        const char *end = p + n;
        while (p < end) {
            const char *const from = p;
            const State was = state_;
            switch (state_) {
                case kText: {
                    // One pass for every byte that matters: a search for
                    // each would pass over the text again and again.
                    for (; p < end; ++p) {
                        const char c = *p;
                        if (c == '<' || c == '&') break;
                        if (c == '\n' || c == '\r' || c == ']') {
                            ++texts_;
                            in_run_ = false;
                        } else if (!in_run_) {
                            ++texts_;
                            in_run_ = true;
                        }
                    }
                    if (p == end) break;
                    start_ = fed_ + static_cast<apr_size_t>(p - first);
                    head_ = 0;
                    in_run_ = false;
                    if (*p == '&') {
                        ++texts_;
                        state_ = kReference;
                    } else {
                        state_ = kOpen;
                    }
                    ++p;
                    break;
                }
                case kReference:
                    while (p < end && reference_byte(*p)) ++p;
                    if (p == end) break;
                    // Up to ';', or a byte no reference holds, which the
                    // text goes on with.
                    if (*p == ';') ++p;
                    state_ = kText;
                    break;
                case kOpen:
                    open(*p++);
                    break;
                case kTag:
                    for (; p < end && *p != '>' && *p != '"' && *p != '\''; ++p) {
                        attribute_name(*p);
                        if (start_tag_) name_byte(*p);
                    }
                    if (p == end) break;
                    end_name();
                    if (*p == '>') {
                        state_ = kText;
                    } else {
                        if (start_tag_) ++attributes_;
                        quote_ = *p;
                        state_ = kQuote;
                    }
                    ++p;
                    break;
                case kQuote:
                case kDoctypeQuote: {
                    const void *q = std::memchr(p, quote_, static_cast<size_t>(end - p));
                    p = q == nullptr ? end : static_cast<const char *>(q) + 1;
                    if (q != nullptr) {
                        state_ = state_ == kQuote ? kTag : kDoctype;
                        matched_ = -1;
                    }
                    break;
                }
                case kDoctype: {
                    const char c = *p++;
                    if (c == '"' || c == '\'') {
                        quote_ = c;
                        state_ = kDoctypeQuote;
                    } else if (c == '[') {
                        state_ = kSubset;
                    } else if (c == '>') {
                        state_ = kText;
                    }
                    break;
                }
                case kSubset: {
                    const char c = *p++;
                    if (c == '<') {
                        head_ = 0;
                        state_ = kSubsetOpen;
                    } else if (c == ']') {
                        state_ = kSubsetEnd;
                    } else if (!blank_byte(c)) {
                        // A parameter-entity reference, or bytes no
                        // subset holds.
                        declares_ = true;
                    }
                    break;
                }
                case kSubsetOpen:
                    subset_open(*p++);
                    break;
                case kSubsetEnd:
                    if (*p++ == '>') state_ = kText;
                    break;
                default:
                    closing(*p++);
                    break;
            }
            if (kept(was)) keep(from, p);
        }
        fed_ += n;
    }

    // Whether the tree keeps a copy of the bytes met in that state: texts,
    // names and values do; comments, processing instructions and the
    // document type do not.
    static bool kept(State state) {
        return state == kText || state == kReference || state == kOpen || state == kTag ||
               state == kQuote || state == kCdata;
    }

    // Bytes past ASCII may take more room in the tree than in the document:
    // the tree holds UTF-8, which takes two bytes for each such byte of an
    // 8-bit encoding and up to three for each such UTF-16 unit.
    void keep(const char *from, const char *to) {
        kept_ += static_cast<uint64_t>(to - from);
        for (; from < to; ++from)
            if (static_cast<unsigned char>(*from) >= 0x80) ++wide_;
    }

    // Inside a tag: matches "xmlns" at the start of each name that follows a
    // blank, and counts it when the name ends there or goes on with ':'.
    void attribute_name(char c) {
        if (matched_ == kDeclarationLength && (c == ':' || c == '=' || blank_byte(c))) {
            ++declared_;
            matched_ = -1;
        }
        if (blank_byte(c)) {
            matched_ = 0;
        } else if (matched_ >= 0 && matched_ < kDeclarationLength && c == kDeclaration[matched_]) {
            ++matched_;
        } else {
            matched_ = -1;
        }
    }

    // Names in a start tag: the element's, then each attribute's, which
    // begins at a byte that is neither blank nor '=' nor '/'.
    void name_byte(char c) {
        if (naming_ == kNoName) {
            if (blank_byte(c) || c == '=' || c == '/') return;
            naming_ = kAttributeName;
            name_length_ = 0;
        } else if (blank_byte(c) || c == '=' || c == '/') {
            end_name();
            return;
        }
        if (name_length_ < sizeof name_) name_[name_length_] = c;
        ++name_length_;
    }

    // A name the recent names do not hold costs the parser an entry in its
    // tables of names. Names are kept by their text in a small table with
    // a slot for each hash: the few names of an information file are
    // nearly always found there, a document of distinct names never is. A
    // long name, or one in UTF-16 (whose units the scanner does not keep),
    // counts as new.
    void end_name() {
        if (naming_ == kNoName) return;
        const std::string_view name(name_, name_length_ < sizeof name_ ? name_length_ : 0);
        bool known = false;
        if (!name.empty() && units_ == Units::kBytes) {
            const size_t slot = std::hash<std::string_view>{}(name) % kNameSlots;
            known = std::string_view(names_[slot], name_lengths_[slot]) == name;
            if (!known) {
                std::memcpy(names_[slot], name.data(), name.size());
                name_lengths_[slot] = static_cast<unsigned char>(name.size());
            }
        }
        if (!known) ++(naming_ == kElementName ? new_elements_ : new_attributes_);
        naming_ = kNoName;
    }

    // Whether the bytes after '<' so far may still become the opener.
    bool may_become(std::string_view head, std::string_view opener) const {
        return opener.substr(0, head.size()) == head;
    }

    std::string_view head_view() const {
        return std::string_view(head_text_, head_ < sizeof head_text_ ? head_ : sizeof head_text_);
    }

    void note(char c) {
        if (head_ < sizeof head_text_) head_text_[head_] = c;
        ++head_;
    }

    // The bytes after '<' tell which kind of token it opens.
    void open(char c) {
        static constexpr char kCommentOpener[] = "!--";
        static constexpr char kCdataOpener[] = "![CDATA[";
        static constexpr char kDoctypeOpener[] = "!DOCTYPE";
        note(c);
        const std::string_view head = head_view();
        matched_ = -1;
        start_tag_ = false;
        if (head == kCommentOpener) {
            enter(kComment);
        } else if (head == kCdataOpener) {
            enter(kCdata);
        } else if (head == kDoctypeOpener) {
            state_ = kDoctype;
        } else if (head[0] == '?') {
            enter(kPi);
        } else if (may_become(head, kCommentOpener) || may_become(head, kCdataOpener) ||
                   may_become(head, kDoctypeOpener)) {
            // Still a prefix of one of them.
        } else if (c == '>') {
            state_ = kText;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = kQuote;
        } else {
            // An element's start tag, unless it ends one or is a markup
            // declaration outside a document type (not well-formed).
            start_tag_ = head[0] != '/' && head[0] != '!';
            state_ = kTag;
            if (blank_byte(c)) matched_ = 0;
            if (start_tag_) {
                ++elements_;
                naming_ = kElementName;
                name_length_ = 0;
                name_byte(c);
            }
        }
    }

    // Inside the internal subset only comments and processing instructions
    // are taken; every other markup there is a declaration.
    void subset_open(char c) {
        static constexpr char kCommentOpener[] = "!--";
        note(c);
        const std::string_view head = head_view();
        if (head == kCommentOpener) {
            enter(kSubsetComment);
        } else if (head[0] == '?') {
            enter(kSubsetPi);
        } else if (!may_become(head, kCommentOpener)) {
            declares_ = true;
            state_ = kSubset;
        }
    }

    void enter(State state) {
        state_ = state;
        tail_ = 0;
    }

    // Comments end in "-->", processing instructions in "?>", CDATA in
    // "]]>"; those of the internal subset go back to it.
    void closing(char c) {
        const bool comment = state_ == kComment || state_ == kSubsetComment;
        const bool pi = state_ == kPi || state_ == kSubsetPi;
        const char mark = comment ? '-' : pi ? '?' : ']';
        const int needed = pi ? 1 : 2;
        if (c == '>' && tail_ >= needed) {
            state_ = state_ == kSubsetComment || state_ == kSubsetPi ? kSubset : kText;
        } else if (c == mark) {
            tail_ = tail_ < needed ? tail_ + 1 : needed;
        } else {
            tail_ = 0;
        }
    }

    State state_ = kText;
    char quote_ = 0;
    char head_text_[8] = {};
    apr_size_t head_ = 0;
    int tail_ = 0;
    apr_size_t start_ = 0;  // where the open token's first byte stands in the input
    apr_size_t fed_ = 0;    // bytes (UTF-16: units) scanned before the current piece
    uint64_t kept_ = 0;     // bytes (UTF-16: units) the tree keeps a copy of
    uint64_t wide_ = 0;     // those of them past ASCII
    uint64_t longest_ = 0;  // the most the parser held at once: an open token and a piece
    Units units_ = Units::kBytes;
    bool seen_start_ = false;
    bool have_half_ = false;  // a UTF-16 unit split between two pieces
    unsigned half_ = 0;
    int matched_ = -1;  // bytes of "xmlns" matched at the start of a name; -1: none
    bool start_tag_ = false;
    bool in_run_ = false;  // a piece of text is open
    bool declares_ = false;
    apr_size_t declared_ = 0;
    uint64_t elements_ = 0;
    uint64_t attributes_ = 0;
    uint64_t texts_ = 0;
    uint64_t new_elements_ = 0;
    uint64_t new_attributes_ = 0;
    enum Naming { kNoName, kElementName, kAttributeName } naming_ = kNoName;
    static constexpr size_t kNameSlots = 61;
    char name_[32] = {};
    size_t name_length_ = 0;
    char names_[kNameSlots][sizeof name_] = {};
    unsigned char name_lengths_[kNameSlots] = {};
};

// The size of the next piece, given what the scanner saw.
apr_size_t next_piece(const Scanner &scanner, apr_size_t first) {
    apr_size_t open = scanner.length();
    apr_size_t want = open > kFeedChunk / 2 ? kFeedChunk : 2 * open;
    return want > first ? want : first;
}

// Makes *buffer hold at least want bytes. It never shrinks: a piece size
// that goes down and up again costs no new allocation. The old buffer goes
// first: both at once would double the peak. False without memory.
bool reserve(std::unique_ptr<char[]> *buffer, apr_size_t *capacity, apr_size_t want) {
    if (want <= *capacity && *buffer != nullptr) return true;
    buffer->reset();
    *capacity = 0;
    buffer->reset(new (std::nothrow) char[want]);
    if (*buffer == nullptr) return false;
    *capacity = want;
    return true;
}

// The tree builder copies names and values into its pool without looking
// at what the pool gives back. The pool of a parse calls this when it has
// nothing to give: the parse in progress is left, back to where it asked
// the parser, and ends without a document.
thread_local std::jmp_buf *t_parse_guard = nullptr;

int leave_parse(int) {
    if (t_parse_guard != nullptr) std::longjmp(*t_parse_guard, 1);
    return 0;
}

// Calls step with arg with the guard set; false when an allocation inside
// failed. Only frames of C code and of this file's trivial functions lie
// between the jump and its target.
bool guarded(apr_status_t (*step)(void *), void *arg, apr_status_t *result) {
    std::jmp_buf here;
    std::jmp_buf *const outer = t_parse_guard;
    if (setjmp(here) != 0) {
        t_parse_guard = outer;
        return false;
    }
    t_parse_guard = &here;
    *result = step(arg);
    t_parse_guard = outer;
    return true;
}

// What a parse charged to its budget and still holds, given back when the
// pool of its document goes.
struct Charge {
    XmlBudget *budget;
    uint64_t bytes;
};

apr_status_t give_back(void *data) {
    auto *charge = static_cast<Charge *>(data);
    xml_budget_give(charge->budget, charge->bytes);
    charge->bytes = 0;
    return APR_SUCCESS;
}

// One parse into a pool of its own below the caller's: the scanner's
// checks and the budget before each piece reaches the parser, and the
// guard around every call into it. The pool goes with the parse unless a
// document comes out, whose pool gives its charge back when it goes.
class Parse {
   public:
    Parse(apr_pool_t *parent, XmlBudget *budget) : budget_(budget) {
        if (budget_ != nullptr) budget_->refusal = XML_REFUSED_NONE;
        apr_pool_t *pool = nullptr;
        if (parent == nullptr || apr_pool_create(&pool, parent) != APR_SUCCESS) {
            refuse(XML_REFUSED_MEMORY);
            return;
        }
        pool_.reset(pool);
        apr_pool_abort_set(leave_parse, pool);
        struct Start {
            apr_pool_t *pool;
            apr_xml_parser *parser;
            Charge *charge;
        } start{pool, nullptr, nullptr};
        apr_status_t status = APR_SUCCESS;
        const bool made = guarded(
            [](void *arg) {
                auto *s = static_cast<Start *>(arg);
                s->charge = static_cast<Charge *>(apr_palloc(s->pool, sizeof(Charge)));
                if (s->charge == nullptr) return static_cast<apr_status_t>(APR_ENOMEM);
                *s->charge = Charge{nullptr, 0};
                apr_pool_cleanup_register(s->pool, s->charge, give_back, apr_pool_cleanup_null);
                s->parser = apr_xml_parser_create(s->pool);
                return s->parser != nullptr ? APR_SUCCESS : static_cast<apr_status_t>(APR_ENOMEM);
            },
            &start, &status);
        if (!made || status != APR_SUCCESS) {
            refuse(XML_REFUSED_MEMORY);
            return;
        }
        parser_ = start.parser;
        charge_ = start.charge;
        charge_->budget = budget_;
    }

    ~Parse() {
        if (budget_ != nullptr) xml_budget_give(budget_, reserved_);
    }

    bool ok() const { return parser_ != nullptr; }
    const Scanner &scanner() const { return scanner_; }

    // Scans, charges and hands over one piece. False when the document is
    // refused; nothing more may be fed then.
    bool feed(const char *p, apr_size_t n) {
        if (parser_ == nullptr) return false;
        if (n == 0) return true;
        scanner_.feed(p, n);
        if (!scanner_.acceptable(XML_NAMESPACE_DECLARATIONS_MAX))
            return refuse(XML_REFUSED_MALFORMED);
        if (!charge(scanner_.tree_cost(), scanner_.token_cost())) return refuse(XML_REFUSED_BUDGET);
        struct Feed {
            apr_xml_parser *parser;
            const char *p;
            apr_size_t n;
        } piece{parser_, p, n};
        apr_status_t status = APR_SUCCESS;
        if (!guarded(
                [](void *arg) {
                    auto *f = static_cast<Feed *>(arg);
                    return apr_xml_parser_feed(f->parser, f->p, f->n);
                },
                &piece, &status)) {
            return refuse(XML_REFUSED_MEMORY);
        }
        return status == APR_SUCCESS || refuse(XML_REFUSED_MALFORMED);
    }

    // The document once everything was fed; NULL when it is refused.
    apr_xml_doc *finish() {
        if (parser_ == nullptr) return nullptr;
        struct Done {
            apr_xml_parser *parser;
            apr_xml_doc *doc;
        } done{parser_, nullptr};
        apr_status_t status = APR_SUCCESS;
        if (!guarded(
                [](void *arg) {
                    auto *d = static_cast<Done *>(arg);
                    return apr_xml_parser_done(d->parser, &d->doc);
                },
                &done, &status)) {
            refuse(XML_REFUSED_MEMORY);
            return nullptr;
        }
        if (status != APR_SUCCESS || done.doc == nullptr) {
            refuse(XML_REFUSED_MALFORMED);
            return nullptr;
        }
        parser_ = nullptr;
        // From here on the document's pool belongs to the caller's.
        pool_.release();
        return done.doc;
    }

    // Marks the parse refused; its pool, and so its charge, goes at once.
    bool refuse(XmlRefusal why) {
        if (budget_ != nullptr) budget_->refusal = why;
        parser_ = nullptr;
        pool_.reset();
        return false;
    }

   private:
    // Brings what the parse holds up to the tree's cost (kept with the
    // document) and the parser's copies of the longest token (given back
    // when the parse ends).
    bool charge(uint64_t tree, uint64_t token) {
        if (budget_ == nullptr) return true;
        const uint64_t more_tree = tree - charge_->bytes;
        const uint64_t more_token = token > reserved_ ? token - reserved_ : 0;
        if (!xml_budget_take(budget_, more_tree + more_token)) return false;
        charge_->bytes = tree;
        reserved_ += more_token;
        return true;
    }

    XmlBudget *budget_;
    dvx::PoolHolder pool_;
    apr_xml_parser *parser_ = nullptr;
    Charge *charge_ = nullptr;
    uint64_t reserved_ = 0;
    Scanner scanner_;
};

// Lookups by name run for every value a check reads, mostly past children
// of other names: the first byte settles nearly all of them without a call.
bool name_is(const char *name, const char *wanted) {
    return name != nullptr && name[0] == wanted[0] && std::strcmp(name, wanted) == 0;
}

const apr_xml_attr *find_attr(const apr_xml_elem *elem, const char *name) {
    for (const apr_xml_attr *a = elem->attr; a != nullptr; a = a->next) {
        if (name_is(a->name, name)) return a;
    }
    return nullptr;
}

}  // namespace

apr_xml_doc *xml_parse_file(const char *path, apr_pool_t *pool, XmlBudget *budget) {
    if (budget != nullptr) budget->refusal = XML_REFUSED_MALFORMED;
    if (path == nullptr || pool == nullptr) return nullptr;
    apr_file_t *file = nullptr;
    if (apr_file_open(&file, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS) {
        return nullptr;
    }
    dvx::FileHolder holder(file);
    Parse parse(pool, budget);
    if (!parse.ok()) return nullptr;
    // What is left of a regular file bounds every read: one byte more, so
    // that the read that takes the rest also meets the end. A file that
    // grows meanwhile is read on without the bound.
    apr_finfo_t info;
    apr_status_t info_status = apr_file_info_get(&info, APR_FINFO_SIZE | APR_FINFO_TYPE, file);
    bool bounded =
        (info_status == APR_SUCCESS || info_status == APR_INCOMPLETE) &&
        (info.valid & (APR_FINFO_SIZE | APR_FINFO_TYPE)) == (APR_FINFO_SIZE | APR_FINFO_TYPE) &&
        info.filetype == APR_REG && info.size >= 0;
    apr_size_t left = bounded ? static_cast<apr_size_t>(info.size) : 0;
    std::unique_ptr<char[]> buffer;
    apr_size_t capacity = 0;
    for (apr_size_t want = kFirstFileRead;; want = next_piece(parse.scanner(), kFirstFileRead)) {
        if (bounded && want > left) want = left + 1;
        if (!reserve(&buffer, &capacity, want)) {
            parse.refuse(XML_REFUSED_MEMORY);
            return nullptr;
        }
        apr_size_t got = want;
        apr_status_t rv = apr_file_read_full(holder.get(), buffer.get(), want, &got);
        if (bounded) {
            bounded = got <= left;
            left -= bounded ? got : 0;
        }
        if (!parse.feed(buffer.get(), got)) return nullptr;
        if (rv == APR_EOF) break;
        if (rv != APR_SUCCESS) {
            parse.refuse(XML_REFUSED_MALFORMED);
            return nullptr;
        }
    }
    return parse.finish();
}

apr_xml_doc *xml_parse_buffer(const char *text, apr_size_t length, apr_pool_t *pool,
                              XmlBudget *budget) {
    if (budget != nullptr) budget->refusal = XML_REFUSED_MALFORMED;
    if (text == nullptr || pool == nullptr) return nullptr;
    Parse parse(pool, budget);
    // Pieces sized by what the scanner saw, as a file is read: one piece of
    // the whole text would be charged as one token that long.
    for (apr_size_t done = 0, want = kFirstMarkupFeed; done < length;
         want = next_piece(parse.scanner(), kFirstMarkupFeed)) {
        apr_size_t n = std::min<apr_size_t>(length - done, want);
        if (!parse.feed(text + done, n)) return nullptr;
        done += n;
    }
    return parse.finish();
}

apr_xml_doc *xml_parse_markup(const char *text, apr_size_t length, apr_pool_t *pool,
                              XmlBudget *budget) {
    if (budget != nullptr) budget->refusal = XML_REFUSED_MALFORMED;
    if (text == nullptr || pool == nullptr) return nullptr;
    std::string_view all(text, length);
    // A document type can give blanks a meaning (default attribute values).
    // In UTF-16 the bytes of '>', '<' and the blanks are no characters of
    // their own: one stands in many other characters.
    if (all.find("<!DOCTYPE") != std::string_view::npos ||
        units_of(text, length) != Units::kBytes) {
        return xml_parse_buffer(text, length, pool, budget);
    }
    Parse parse(pool, budget);
    if (!parse.ok()) return nullptr;
    // Never larger than the text: a small document takes a small buffer.
    apr_size_t want = std::min<apr_size_t>(kFirstMarkupFeed, length > 0 ? length : 1);
    std::unique_ptr<char[]> chunk;
    apr_size_t capacity = 0;
    if (!reserve(&chunk, &capacity, want)) {
        parse.refuse(XML_REFUSED_MEMORY);
        return nullptr;
    }
    apr_size_t used = 0;
    auto feed_chunk = [&]() { return parse.feed(chunk.get(), used); };
    auto put = [&](std::string_view piece) {
        while (!piece.empty()) {
            apr_size_t n = std::min<apr_size_t>(piece.size(), want - used);
            std::memcpy(chunk.get() + used, piece.data(), n);
            used += n;
            piece.remove_prefix(n);
            if (used == want) {
                if (!feed_chunk()) return false;
                used = 0;
                want = std::min<apr_size_t>(next_piece(parse.scanner(), kFirstMarkupFeed), length);
                if (!reserve(&chunk, &capacity, want)) return parse.refuse(XML_REFUSED_MEMORY);
            }
        }
        return true;
    };
    // The blanks after each '>' are skipped byte by byte: a search for the
    // first byte outside a set looks each byte up in the set with a call.
    size_t from = 0;
    for (size_t close = all.find('>'); close != std::string_view::npos;
         close = all.find('>', close + 1)) {
        size_t next = close + 1;
        while (next < all.size() && blank_byte(all[next])) ++next;
        if (next == close + 1 || next == all.size() || all[next] != '<') continue;
        if (!put(all.substr(from, close + 1 - from))) return nullptr;
        from = next;
        close = next - 1;
    }
    if (!put(all.substr(from)) || (used > 0 && !feed_chunk())) return nullptr;
    return parse.finish();
}

apr_xml_elem *xml_elem_new(const char *name, apr_pool_t *pool) {
    if (name == nullptr || pool == nullptr) return nullptr;
    auto *elem = static_cast<apr_xml_elem *>(apr_pcalloc(pool, sizeof(apr_xml_elem)));
    if (elem == nullptr) return nullptr;
    elem->name = apr_pstrdup(pool, name);
    return elem->name != nullptr ? elem : nullptr;
}

namespace {

// The marks a check sets on every FILE and MODULE of a tree are a few short
// names and values ("isDirty", "true"), millions of times over: a pool keeps
// one copy of each short text it was lately given, in a small table with a
// slot for each hash, and hands that copy out again.
constexpr char kTextsKey[] = "dvx-xml-texts";
constexpr size_t kTextSlots = 31;
constexpr size_t kSharedTextMax = 32;

struct SharedTexts {
    const char *slots[kTextSlots];
};

const char *pool_text(apr_pool_t *pool, const char *text) {
    const size_t length = std::strlen(text);
    if (length > kSharedTextMax) return apr_pstrdup(pool, text);
    void *data = nullptr;
    apr_pool_userdata_get(&data, kTextsKey, pool);
    auto *texts = static_cast<SharedTexts *>(data);
    if (texts == nullptr) {
        texts = static_cast<SharedTexts *>(apr_pcalloc(pool, sizeof(SharedTexts)));
        if (texts == nullptr ||
            apr_pool_userdata_setn(texts, kTextsKey, nullptr, pool) != APR_SUCCESS)
            return apr_pstrdup(pool, text);
    }
    const char *&slot = texts->slots[std::hash<std::string_view>{}({text, length}) % kTextSlots];
    if (slot == nullptr || std::strcmp(slot, text) != 0) {
        const char *copy = apr_pstrdup(pool, text);
        if (copy == nullptr) return nullptr;
        slot = copy;
    }
    return slot;
}

}  // namespace

apr_xml_attr *xml_attr_new(const char *name, const char *value, apr_pool_t *pool) {
    if (name == nullptr || value == nullptr || pool == nullptr) return nullptr;
    auto *attr = static_cast<apr_xml_attr *>(apr_pcalloc(pool, sizeof(apr_xml_attr)));
    if (attr == nullptr) return nullptr;
    attr->name = pool_text(pool, name);
    attr->value = pool_text(pool, value);
    if (attr->name == nullptr || attr->value == nullptr) return nullptr;
    return attr;
}

const char *xml_attr_value(const apr_xml_elem *elem, const char *name) {
    if (elem == nullptr || name == nullptr) return nullptr;
    const apr_xml_attr *attr = find_attr(elem, name);
    return attr != nullptr ? attr->value : nullptr;
}

bool xml_attr_equals(const apr_xml_elem *elem, const char *name, const char *text) {
    if (text == nullptr) return false;
    const char *value = xml_attr_value(elem, name);
    return value != nullptr && std::strcmp(value, text) == 0;
}

const char *xml_child_attr(const apr_xml_elem *elem, const char *child_name,
                           const char *attr_name) {
    if (elem == nullptr || child_name == nullptr || attr_name == nullptr) return nullptr;
    const apr_xml_elem *child = xml_find_sibling(elem->first_child, child_name);
    return child != nullptr ? xml_attr_value(child, attr_name) : nullptr;
}

void xml_ext_value(const apr_xml_elem *elem, DynString default_value, DynString *out, bool skip) {
    if (skip || out == nullptr) return;
    const char *value = xml_child_attr(elem, "EXT", "value");
    if (value != nullptr) {
        DynString copy = dstr_new_cstr(value);
        dstr_release(out);
        *out = copy;
    } else {
        dstr_assign_share(out, default_value);
    }
}

void xml_set_attr(apr_xml_elem *elem, const char *name, const char *value, apr_pool_t *pool) {
    if (elem == nullptr || name == nullptr || value == nullptr || pool == nullptr) return;
    apr_xml_attr **link = &elem->attr;
    for (; *link != nullptr; link = &(*link)->next) {
        if (name_is((*link)->name, name)) {
            if (std::strcmp((*link)->value, value) == 0) return;
            const char *copy = pool_text(pool, value);
            if (copy != nullptr) (*link)->value = copy;
            return;
        }
    }
    *link = xml_attr_new(name, value, pool);
}

apr_xml_elem *xml_find_sibling(apr_xml_elem *elem, const char *name) {
    if (name == nullptr) return nullptr;
    for (; elem != nullptr; elem = elem->next) {
        if (name_is(elem->name, name)) return elem;
    }
    return nullptr;
}

apr_xml_elem *xml_find_last_sibling_before(apr_xml_elem *first, const char *name,
                                           const apr_xml_elem *stop) {
    if (name == nullptr) return nullptr;
    apr_xml_elem *last = nullptr;
    for (apr_xml_elem *e = first; e != nullptr; e = e->next) {
        if (!name_is(e->name, name)) continue;
        if (e == stop) return last;
        last = e;
    }
    return last;
}

void xml_append_child_copy(apr_xml_elem *parent, const apr_xml_elem *elem, apr_pool_t *pool) {
    xml_append_child_copy_after(parent, nullptr, elem, pool);
}

apr_xml_elem *xml_append_child_copy_after(apr_xml_elem *parent, apr_xml_elem *last,
                                          const apr_xml_elem *elem, apr_pool_t *pool) {
    if (parent == nullptr || elem == nullptr || pool == nullptr) return nullptr;
    auto *copy = static_cast<apr_xml_elem *>(apr_palloc(pool, sizeof(apr_xml_elem)));
    if (copy == nullptr) return nullptr;
    *copy = *elem;
    copy->next = nullptr;
    if (last == nullptr) {
        last = parent->first_child;
        while (last != nullptr && last->next != nullptr) last = last->next;
    }
    if (last == nullptr) {
        parent->first_child = copy;
    } else {
        last->next = copy;
    }
    parent->last_child = copy;
    return copy;
}

void xml_remove_child(apr_xml_elem *child, apr_xml_elem *parent) {
    if (child == nullptr || parent == nullptr) return;
    apr_xml_elem *prev = nullptr;
    for (apr_xml_elem **link = &parent->first_child; *link != nullptr; link = &(*link)->next) {
        if (*link == child) {
            *link = child->next;
            if (parent->last_child == child) parent->last_child = prev;
            return;
        }
        prev = *link;
    }
}
