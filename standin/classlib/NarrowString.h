// CString: the class library's 8-bit string, used for names and file paths.
#pragma once

#include "ClassLibExport.h"

// A NUL-terminated narrow string that owns its characters. Not thread-safe: one thread
// at a time per object, as for any value type. An operation that must allocate and cannot
// leaves the string as it was (a constructor: empty); nothing throws.
class CLASSLIB_API CString {
public:
    CString() noexcept;                     // ""
    CString(const char* text);              // null reads as ""
    CString(const char* text, int length);  // the first length characters (fewer at a NUL)
    CString(const CString& other);          // a copy
    CString(CString&& other) noexcept;      // takes the characters; other becomes ""
    ~CString();

    CString& operator=(const CString& other);      // a copy
    CString& operator=(CString&& other) noexcept;  // takes the characters; other becomes ""
    CString& operator=(const char* text);          // null reads as ""

    int GetLength() const noexcept;  // characters, without the NUL
    bool IsEmpty() const noexcept;   // GetLength() == 0
    void Empty() noexcept;           // becomes "" and frees the characters

    // The characters, NUL-terminated; never null. Valid until the string next changes.
    const char* GetString() const noexcept;
    operator const char*() const noexcept { return GetString(); }
    // Character at index (0 to GetLength() - 1); '\0' outside.
    char GetAt(int index) const noexcept;

    // printf-style formatting; replaces the content. On a formatting error the string is empty.
    void Format(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // Appends; null and '\0' append nothing.
    CString& operator+=(const CString& other);
    CString& operator+=(const char* text);
    CString& operator+=(char c);

    // strcmp order: < 0, 0, > 0.
    int Compare(const char* text) const noexcept;

    // A new string, a followed by b.
    friend CLASSLIB_API CString operator+(const CString& a, const CString& b);
    friend CLASSLIB_API CString operator+(const CString& a, const char* b);
    friend CLASSLIB_API CString operator+(const char* a, const CString& b);

private:
    void Assign(const char* text, int length);
    void Append(const char* text, int length);

    char* m_pchData;  // null while empty
    int m_nLength;
    int m_nCapacity;
};

// Comparisons by strcmp; a null text reads as "".
CLASSLIB_API bool operator==(const CString& a, const CString& b) noexcept;
CLASSLIB_API bool operator==(const CString& a, const char* b) noexcept;
CLASSLIB_API bool operator!=(const CString& a, const CString& b) noexcept;
CLASSLIB_API bool operator!=(const CString& a, const char* b) noexcept;
CLASSLIB_API bool operator<(const CString& a, const CString& b) noexcept;
