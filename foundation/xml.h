// Helpers that parse XML into APR-util element trees and read and change those trees.
#ifndef DVX_FOUNDATION_XML_H
#define DVX_FOUNDATION_XML_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>

#include "foundation/dstring.h"

// Names are compared byte for byte (case-sensitive, namespaces ignored); a
// NULL name never matches. Everything made here lives on the given pool.

// The namespace declarations (xmlns attributes) a document may carry: the
// files read here use none, and the parser's tree builder takes time that
// grows with the square of their number. A document with more is not
// well-formed for the parse functions below.
inline constexpr apr_size_t XML_NAMESPACE_DECLARATIONS_MAX = 16;

// What a parsed document costs in memory, as measured on this parser (the
// tree's records and the parser's own tables at their peak, with room to
// spare): an element, an attribute, and more for each whose name the
// parser has not met lately (its tables of names grow); a piece of text
// (the parser hands text over in pieces that end at each line end and each
// reference); and each byte of the document, whose names, values and texts
// the tree copies. While a document is parsed, what the parser holds at
// once (the token left open by one piece and the next piece) takes
// XML_TOKEN_COPIES times its length more: the parser's buffers and the
// copies it makes of a token.
inline constexpr uint64_t XML_ELEMENT_BYTES = 128;
inline constexpr uint64_t XML_ATTRIBUTE_BYTES = 64;
inline constexpr uint64_t XML_NEW_NAME_BYTES = 96;
inline constexpr uint64_t XML_TEXT_BYTES = 32;
// A document however small: its pools and the parser's tables; and, while
// it is parsed, the buffers of the parser and of the reads.
inline constexpr uint64_t XML_DOCUMENT_BYTES = 32 * 1024;
inline constexpr uint64_t XML_PARSE_BYTES = 512 * 1024;
inline constexpr uint64_t XML_TOKEN_COPIES = 4;
// Each byte of a document costs this many quarters of a byte: twice
// itself, for the copies of texts a little longer than half a block of the
// tree's pool, which leave the rest of their block empty.
inline constexpr uint64_t XML_TEXT_QUARTERS = 8;

// Why a parse given a budget produced no document.
enum XmlRefusal {
    XML_REFUSED_NONE = 0,
    XML_REFUSED_MALFORMED = 1,  // not well-formed, or declarations in its document type
    XML_REFUSED_BUDGET = 2,     // the budget would have been passed
    XML_REFUSED_MEMORY = 3,     // an allocation failed
};

// The memory, in bytes at the costs above, that documents parsed with this
// budget may still take together. A parse takes what its document costs
// as it goes, piece by piece before the parser sees a piece, and gives it
// back when the pool holding the document goes; a parse that fails gives it
// back at once. A budget must outlive every pool that holds a document
// parsed with it.
struct XmlBudget {
    uint64_t left;
    XmlRefusal refusal;  // of the last parse that gave no document
};

void xml_budget_init(XmlBudget *budget, uint64_t bytes);
// Takes bytes from the budget; false, with nothing taken, when fewer are
// left. A NULL budget has no bound.
bool xml_budget_take(XmlBudget *budget, uint64_t bytes);
void xml_budget_give(XmlBudget *budget, uint64_t bytes);

// The parse functions below refuse a document whose document type has an
// internal subset that declares anything (elements, attributes, entities,
// notations, or a parameter-entity reference): no file read here has one,
// and a declared default attribute or entity is copied into every place
// that uses it. Comments, processing instructions and blanks there are
// allowed. A failed allocation inside the parser gives NULL, never a
// crash. The document lives in a pool of its own below the given one.

// The parsed document, or NULL when the file cannot be opened or is not
// well-formed XML. The path is UTF-8. With a budget, the document is
// charged to it.
apr_xml_doc *xml_parse_file(const char *path, apr_pool_t *pool, XmlBudget *budget = nullptr);

// The parsed document of length bytes of text; NULL for a NULL text or pool
// and for text that is not well-formed.
apr_xml_doc *xml_parse_buffer(const char *text, apr_size_t length, apr_pool_t *pool,
                              XmlBudget *budget = nullptr);

// As xml_parse_buffer, but text made only of blanks (space, tab, CR, LF)
// between a '>' and the next '<' is left out: the tree then has no text
// nodes for the layout of the document (indentation, line ends), which no
// reader of element trees here looks at, and needs less memory. Names,
// attributes and the elements' order are those xml_parse_buffer gives, and
// a text is well-formed for both or for neither. A document with a
// document type, and a UTF-16 document, is parsed unchanged.
apr_xml_doc *xml_parse_markup(const char *text, apr_size_t length, apr_pool_t *pool,
                              XmlBudget *budget = nullptr);

// A new element with every field zero and a copy of the name; NULL on failure.
apr_xml_elem *xml_elem_new(const char *name, apr_pool_t *pool);

// A new attribute holding copies of name and value; NULL when either is NULL.
apr_xml_attr *xml_attr_new(const char *name, const char *value, apr_pool_t *pool);

// The value of the element's first attribute of that name; NULL when absent.
const char *xml_attr_value(const apr_xml_elem *elem, const char *name);

// Whether the first attribute of that name has exactly the given value.
bool xml_attr_equals(const apr_xml_elem *elem, const char *name, const char *text);

// The attribute of the element's first child of that name. Only that first
// child is looked at: a later child of the same name is never consulted.
const char *xml_child_attr(const apr_xml_elem *elem, const char *child_name, const char *attr_name);

// Unless skip is set: out becomes a copy of the "value" attribute of the
// element's first EXT child, or shares the default when there is none.
void xml_ext_value(const apr_xml_elem *elem, DynString default_value, DynString *out, bool skip);

// Replaces the value of the first attribute of that name, or appends a new
// attribute after the last one. Nothing happens when an argument is NULL.
void xml_set_attr(apr_xml_elem *elem, const char *name, const char *value, apr_pool_t *pool);

// The first element of that name in the sibling chain that starts at elem
// (elem itself included); NULL when none.
apr_xml_elem *xml_find_sibling(apr_xml_elem *elem, const char *name);

// Among the elements of that name in the sibling chain from first: the one
// before stop when stop is one of them (NULL when stop is the first), else the
// last one. Passing each result back as stop walks them from last to first.
apr_xml_elem *xml_find_last_sibling_before(apr_xml_elem *first, const char *name,
                                           const apr_xml_elem *stop);

// Appends a shallow copy of elem as the parent's last child. The copy shares
// attributes, texts and children with elem; elem stays where it was.
void xml_append_child_copy(apr_xml_elem *parent, const apr_xml_elem *elem, apr_pool_t *pool);

// As xml_append_child_copy, after last, the parent's last child as the
// caller holds it from the previous append (NULL: found by a walk from the
// first child). Appending many children one after the other then walks the
// children once instead of once per child. The copy, or NULL when nothing
// was appended.
apr_xml_elem *xml_append_child_copy_after(apr_xml_elem *parent, apr_xml_elem *last,
                                          const apr_xml_elem *elem, apr_pool_t *pool);

// Unlinks the child from the parent's children; nothing when it is not one.
void xml_remove_child(apr_xml_elem *child, apr_xml_elem *parent);

#endif
