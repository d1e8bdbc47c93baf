/* The Core Foundation types and calls the agent uses, declared from Apple's documentation
   (developer.apple.com/documentation/corefoundation) with their real names and signatures.
   Only what the macOS build needs; the real framework provides the definitions at link time. */
#ifndef KVITOR_STANDIN_COREFOUNDATION_H
#define KVITOR_STANDIN_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares opaque handles for reference-counted objects and the C calls that wrap bytes as strings
   or data, collect them in a dictionary and read them back. A dictionary built here can be passed
   to the keychain calls in Security.h. Nothing has a body, and C linkage doesn't check signatures,
   so a wrong type or parameter order would still link and fail only at run time. */
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef SInt32 OSStatus;

typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef UInt32 CFStringEncoding;

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFDictionary* CFDictionaryRef;
/* Without const, this converts implicitly to CFDictionaryRef, so a dictionary can be filled and
   then passed as a query without a cast. */
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef struct __CFError* CFErrorRef;

enum { kCFStringEncodingUTF8 = 0x08000100 };

/* Reference counting: the Create/Copy rule. */
CFTypeRef CFRetain(CFTypeRef cf);
/* Balances one Create, Copy or CFRetain; a null argument crashes, so check optional results first. */
void CFRelease(CFTypeRef cf);
/* Compare with CFStringGetTypeID() or its siblings before casting a CFTypeRef, since the cast
   itself checks nothing. */
CFTypeID CFGetTypeID(CFTypeRef cf);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

/* Strings */
CFTypeID CFStringGetTypeID(void);
/* Takes a byte count, so no terminating NUL is needed; returns null when the bytes are invalid in
   the encoding. */
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
/* Excludes the terminating NUL, so a buffer for CFStringGetCString needs this result plus one. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

/* Data */
CFTypeID CFDataGetTypeID(void);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
/* Points into the object's own storage: copy the bytes before releasing it, and take their count
   from CFDataGetLength. */
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

/* Dictionaries */
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

/* Field order and types must match the framework's, which defines the constants of this type
   below. */
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID(void);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
/* The result is borrowed, so retain it if it must outlive the dictionary; null means the key is
   absent. */
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);

#ifdef __cplusplus
}
#endif

#endif
