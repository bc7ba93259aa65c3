// The translation hook for the option parser's message formats.
#ifndef DVX_LOGGING_TRANSLATE_H
#define DVX_LOGGING_TRANSLATE_H

// The first translation of format that the loaded catalogues hold (asked in
// the order of their hash), or format itself: with no catalogue loaded (the
// program loads none) the very pointer given comes back at once.
const char *msgcat_translate(const char *format);

// Creates the facility's root pool and its mutex; when the mutex cannot be
// made the facility stays without both. Does nothing when they exist.
void msgcat_translation_create(void);

// Destroys the mutex and the pool with every catalogue in it, which switches
// translation off; does nothing when they do not exist.
void msgcat_translation_destroy(void);

#endif
