// XML parsing into APR-util element trees, and the helpers that read and change them.
#include "foundation/xml.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <apr_file_io.h>
#include <apr_strings.h>

#include "foundation/holders.h"

namespace {

// The parser takes up a token that one feed leaves unfinished and scans it
// again from its start when the next feed comes, and it copies every feed
// into a buffer of its own: fed in pieces of a fixed size k, a token of n
// bytes (one long attribute value, comment, tag or reference in text) is
// scanned n*n/k times over, minutes at the bounds of an information file;
// fed in large pieces, every document holds a large buffer. So a piece is
// small while no token is open across it, and twice the open token's length
// while one is: the scans of a token stay within a few times its length.
constexpr apr_size_t kFirstFileRead = 4096;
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

// Follows the markup fed to the parser far enough to know where the token
// that the input has left open began: a tag (with its quoted values), a
// comment, a processing instruction, a CDATA section or a reference in
// text. A wrong guess there costs time, not a result. It also counts the
// namespace declarations (attributes named "xmlns" or "xmlns:..."): the
// tree builder looks every declared URI up in the list of all earlier
// ones, and every name up through the declarations of all enclosing
// elements, so a document may carry only a few of them. A UTF-16 document
// is followed unit by unit.
class OpenToken {
   public:
    void feed(const char *p, apr_size_t n) {
        if (!seen_start_) {
            units_ = units_of(p, n);
            seen_start_ = true;
        }
        if (units_ == Units::kBytes) {
            scan(p, n);
            return;
        }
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
    // How long the token open at the end of what was fed is, in bytes; 0
    // for none.
    apr_size_t length() const {
        const apr_size_t open = state_ == kText ? 0 : fed_ - start_;
        return units_ == Units::kBytes ? open : 2 * open;
    }
    // Whether what was fed declares at most max namespaces. A declaration
    // in the document type gives its namespace to every element of a name,
    // and is never within the bound.
    bool namespaces_within(apr_size_t max) const { return !declared_by_type_ && declared_ <= max; }

   private:
    enum State { kText, kOpen, kTag, kQuote, kComment, kPi, kCdata, kReference };
    static constexpr char kDeclaration[] = "xmlns";
    static constexpr int kDeclarationLength = sizeof kDeclaration - 1;

    void scan(const char *p, apr_size_t n) {
        const char *const first = p;
        const char *end = p + n;
        while (p < end) {
            switch (state_) {
                case kText: {
                    // One pass for both bytes: a search for each would pass
                    // over the text between many references again and again.
                    while (p < end && *p != '<' && *p != '&') ++p;
                    if (p == end) break;
                    start_ = fed_ + static_cast<apr_size_t>(p - first);
                    head_ = 0;
                    state_ = *p == '<' ? kOpen : kReference;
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
                    for (; p < end && *p != '>' && *p != '"' && *p != '\''; ++p) attribute_name(*p);
                    if (p == end) break;
                    if (*p == '>') {
                        state_ = kText;
                    } else {
                        quote_ = *p;
                        state_ = kQuote;
                    }
                    ++p;
                    break;
                case kQuote: {
                    const void *q = std::memchr(p, quote_, static_cast<size_t>(end - p));
                    p = q == nullptr ? end : static_cast<const char *>(q) + 1;
                    if (q != nullptr) {
                        state_ = kTag;
                        matched_ = -1;
                    }
                    break;
                }
                default:
                    closing(*p++);
                    break;
            }
        }
        fed_ += n;
    }

    // Inside a tag: matches "xmlns" at the start of each name that follows a
    // blank, and counts it when the name ends there or goes on with ':'.
    void attribute_name(char c) {
        if (matched_ == kDeclarationLength && (c == ':' || c == '=' || blank_byte(c))) {
            ++declared_;
            if (in_declaration_) declared_by_type_ = true;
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

    // The bytes after '<' tell which kind of token it opens.
    void open(char c) {
        static constexpr char kCommentOpener[] = "!--";
        static constexpr char kCdataOpener[] = "![CDATA[";
        if (head_ < sizeof head_text_) head_text_[head_] = c;
        ++head_;
        std::string_view head(head_text_, head_ < sizeof head_text_ ? head_ : sizeof head_text_);
        // A markup declaration of the document type (<!DOCTYPE, <!ATTLIST).
        in_declaration_ = head[0] == '!';
        matched_ = -1;
        if (head == kCommentOpener) {
            enter(kComment);
        } else if (head == kCdataOpener) {
            enter(kCdata);
        } else if (head[0] == '?') {
            enter(kPi);
        } else if (std::string_view(kCommentOpener).substr(0, head.size()) == head ||
                   std::string_view(kCdataOpener).substr(0, head.size()) == head) {
            // Still a prefix of a comment or CDATA opener.
        } else if (c == '>') {
            state_ = kText;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = kQuote;
        } else {
            state_ = kTag;
        }
    }

    void enter(State state) {
        state_ = state;
        tail_ = 0;
    }

    // Comments end in "-->", processing instructions in "?>", CDATA in "]]>".
    void closing(char c) {
        const char mark = state_ == kComment ? '-' : state_ == kCdata ? ']' : '?';
        const int needed = state_ == kPi ? 1 : 2;
        if (c == '>' && tail_ >= needed) {
            state_ = kText;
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
    Units units_ = Units::kBytes;
    bool seen_start_ = false;
    bool have_half_ = false;  // a UTF-16 unit split between two pieces
    unsigned half_ = 0;
    int matched_ = -1;  // bytes of "xmlns" matched at the start of a name; -1: none
    bool in_declaration_ = false;
    bool declared_by_type_ = false;
    apr_size_t declared_ = 0;
};

// The size of the next piece, given what the tracker saw.
apr_size_t next_piece(const OpenToken &token, apr_size_t first) {
    apr_size_t open = token.length();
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

apr_xml_doc *xml_parse_file(const char *path, apr_pool_t *pool) {
    if (path == nullptr || pool == nullptr) return nullptr;
    apr_file_t *file = nullptr;
    if (apr_file_open(&file, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS) {
        return nullptr;
    }
    dvx::FileHolder holder(file);
    apr_xml_parser *parser = apr_xml_parser_create(pool);
    if (parser == nullptr) return nullptr;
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
    OpenToken token;
    for (apr_size_t want = kFirstFileRead;; want = next_piece(token, kFirstFileRead)) {
        if (bounded && want > left) want = left + 1;
        if (!reserve(&buffer, &capacity, want)) return nullptr;
        apr_size_t got = want;
        apr_status_t rv = apr_file_read_full(holder.get(), buffer.get(), want, &got);
        if (bounded) {
            bounded = got <= left;
            left -= bounded ? got : 0;
        }
        token.feed(buffer.get(), got);
        if (!token.namespaces_within(XML_NAMESPACE_DECLARATIONS_MAX)) return nullptr;
        if (got > 0 && apr_xml_parser_feed(parser, buffer.get(), got) != APR_SUCCESS) {
            return nullptr;
        }
        if (rv == APR_EOF) break;
        if (rv != APR_SUCCESS) return nullptr;
    }
    apr_xml_doc *doc = nullptr;
    if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) return nullptr;
    return doc;
}

apr_xml_doc *xml_parse_buffer(const char *text, apr_size_t length, apr_pool_t *pool) {
    if (text == nullptr || pool == nullptr) return nullptr;
    apr_xml_parser *parser = apr_xml_parser_create(pool);
    if (parser == nullptr) return nullptr;
    OpenToken token;
    for (apr_size_t done = 0; done < length;) {
        apr_size_t n = length - done < kFeedChunk ? length - done : kFeedChunk;
        token.feed(text + done, n);
        if (!token.namespaces_within(XML_NAMESPACE_DECLARATIONS_MAX) ||
            apr_xml_parser_feed(parser, text + done, n) != APR_SUCCESS) {
            return nullptr;
        }
        done += n;
    }
    apr_xml_doc *doc = nullptr;
    if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) return nullptr;
    return doc;
}

apr_xml_doc *xml_parse_markup(const char *text, apr_size_t length, apr_pool_t *pool) {
    if (text == nullptr || pool == nullptr) return nullptr;
    std::string_view all(text, length);
    // A document type can give blanks a meaning (default attribute values).
    // In UTF-16 the bytes of '>', '<' and the blanks are no characters of
    // their own: one stands in many other characters.
    if (all.find("<!DOCTYPE") != std::string_view::npos ||
        units_of(text, length) != Units::kBytes) {
        return xml_parse_buffer(text, length, pool);
    }
    apr_xml_parser *parser = apr_xml_parser_create(pool);
    if (parser == nullptr) return nullptr;
    // Never larger than the text: a small document takes a small buffer.
    apr_size_t want = std::min<apr_size_t>(kFirstMarkupFeed, length > 0 ? length : 1);
    std::unique_ptr<char[]> chunk;
    apr_size_t capacity = 0;
    if (!reserve(&chunk, &capacity, want)) return nullptr;
    apr_size_t used = 0;
    OpenToken token;
    auto feed_chunk = [&]() {
        token.feed(chunk.get(), used);
        return token.namespaces_within(XML_NAMESPACE_DECLARATIONS_MAX) &&
               apr_xml_parser_feed(parser, chunk.get(), used) == APR_SUCCESS;
    };
    auto put = [&](std::string_view piece) {
        while (!piece.empty()) {
            apr_size_t n = std::min<apr_size_t>(piece.size(), want - used);
            std::memcpy(chunk.get() + used, piece.data(), n);
            used += n;
            piece.remove_prefix(n);
            if (used == want) {
                if (!feed_chunk()) return false;
                used = 0;
                want = std::min<apr_size_t>(next_piece(token, kFirstMarkupFeed), length);
                if (!reserve(&chunk, &capacity, want)) return false;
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
    apr_xml_doc *doc = nullptr;
    if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) return nullptr;
    return doc;
}

apr_xml_elem *xml_elem_new(const char *name, apr_pool_t *pool) {
    if (name == nullptr || pool == nullptr) return nullptr;
    auto *elem = static_cast<apr_xml_elem *>(apr_pcalloc(pool, sizeof(apr_xml_elem)));
    if (elem == nullptr) return nullptr;
    elem->name = apr_pstrdup(pool, name);
    return elem->name != nullptr ? elem : nullptr;
}

apr_xml_attr *xml_attr_new(const char *name, const char *value, apr_pool_t *pool) {
    if (name == nullptr || value == nullptr || pool == nullptr) return nullptr;
    auto *attr = static_cast<apr_xml_attr *>(apr_pcalloc(pool, sizeof(apr_xml_attr)));
    if (attr == nullptr) return nullptr;
    attr->name = apr_pstrdup(pool, name);
    attr->value = apr_pstrdup(pool, value);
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
            const char *copy = apr_pstrdup(pool, value);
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
