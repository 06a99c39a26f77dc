// CString: an owning, NUL-terminated 8-bit string that never throws.
#include "NarrowString.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Length of text, at most limit characters (text may lack a terminator beyond limit).
int BoundedLength(const char* text, int limit)
{
    if (text == nullptr || limit <= 0) {
        return 0;
    }
    // Searching only limit characters keeps the read inside text that has no terminator: "abcdef"
    // with limit 3 gives 3, while "ab", a NUL and "cd" with limit 5 gives 2.
    const void* end = std::memchr(text, '\0', static_cast<std::size_t>(limit));
    return end == nullptr ? limit : static_cast<int>(static_cast<const char*>(end) - text);
}

// Length of a NUL-terminated text, or -1 when it does not fit an int.
int TextLength(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    std::size_t length = std::strlen(text);
    // The largest accepted length is INT_MAX - 1, because the capacity is also an int and has to
    // count the NUL as well.
    return length > static_cast<std::size_t>(INT_MAX - 1) ? -1 : static_cast<int>(length);
}

// GetString and Compare fall back on this static character, so an empty string needs no buffer. It
// is never stored in m_pchData, which would pass it to delete[].
const char kEmpty[1] = {'\0'};

}  // namespace

// The empty state is a null pointer with length and capacity 0. The copying constructors delegate
// here first, since Assign reads m_nCapacity and frees m_pchData.
CString::CString() noexcept : m_pchData(nullptr), m_nLength(0), m_nCapacity(0) {}

CString::CString(const char* text) : CString()
{
    int length = TextLength(text);
    // Both 0 and the -1 for an overlong text leave the new string empty.
    if (length > 0) {
        Assign(text, length);
    }
}

CString::CString(const char* text, int length) : CString()
{
    int n = BoundedLength(text, length);
    if (n > 0) {
        Assign(text, n);
    }
}

CString::CString(const CString& other) : CString()
{
    if (other.m_nLength > 0) {
        Assign(other.m_pchData, other.m_nLength);
    }
}

CString::CString(CString&& other) noexcept
    : m_pchData(other.m_pchData), m_nLength(other.m_nLength), m_nCapacity(other.m_nCapacity)
{
    // Ownership has moved, so other must drop its pointer or both destructors would free the same
    // buffer.
    other.m_pchData = nullptr;
    other.m_nLength = 0;
    other.m_nCapacity = 0;
}

CString::~CString() { delete[] m_pchData; }

CString& CString::operator=(const CString& other)
{
    if (this != &other) {
        Assign(other.m_pchData, other.m_nLength);
    }
    return *this;
}

CString& CString::operator=(CString&& other) noexcept
{
    // Without this check, moving a string onto itself would free its buffer and then clear its
    // members.
    if (this != &other) {
        delete[] m_pchData;
        m_pchData = other.m_pchData;
        m_nLength = other.m_nLength;
        m_nCapacity = other.m_nCapacity;
        other.m_pchData = nullptr;
        other.m_nLength = 0;
        other.m_nCapacity = 0;
    }
    return *this;
}

CString& CString::operator=(const char* text)
{
    int length = TextLength(text);
    // Null or "" gives 0 and empties the string through Assign; an overlong text gives -1 and
    // leaves the content as it was.
    if (length >= 0) {
        Assign(text, length);
    }
    return *this;
}

int CString::GetLength() const noexcept { return m_nLength; }

bool CString::IsEmpty() const noexcept { return m_nLength == 0; }

void CString::Empty() noexcept
{
    delete[] m_pchData;
    m_pchData = nullptr;
    m_nLength = 0;
    m_nCapacity = 0;
}

const char* CString::GetString() const noexcept { return m_pchData != nullptr ? m_pchData : kEmpty; }

// A valid index implies a length above 0 and so a real buffer, which is why m_pchData needs no
// null check.
char CString::GetAt(int index) const noexcept { return index >= 0 && index < m_nLength ? m_pchData[index] : '\0'; }

void CString::Format(const char* format, ...)
{
    if (format == nullptr) {
        Empty();
        return;
    }
    char local[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the arguments needs its own copy.
    // Each path out of the function has to end that copy with va_end.
    va_copy(again, args);
    int length = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    // vsnprintf returns the full length even when local is too small. INT_MAX itself is refused
    // because length + 1 has to fit the int capacity.
    if (length < 0 || length >= INT_MAX) {
        va_end(again);
        Empty();
        return;
    }
    if (length == 0) {
        va_end(again);
        Empty();
        return;
    }
    // A 255-character result still fits the 256 bytes of local with its NUL; 256 characters need
    // the second formatting pass.
    bool fitsLocal = static_cast<std::size_t>(length) < sizeof local;
    if (fitsLocal && length < m_nCapacity) {
        // The arguments may point into this string: the text is complete in local already.
        va_end(again);
        std::memcpy(m_pchData, local, static_cast<std::size_t>(length) + 1);
        m_nLength = length;
        return;
    }
    char* text = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
    if (text == nullptr) {
        va_end(again);
        Empty();
        return;
    }
    // A long result is formatted again straight into the new buffer. The old one is still
    // untouched here, as the arguments may point into it, and is freed only afterwards.
    if (fitsLocal) {
        std::memcpy(text, local, static_cast<std::size_t>(length) + 1);
    } else if (std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again) != length) {
        va_end(again);
        delete[] text;
        Empty();
        return;
    }
    va_end(again);
    delete[] m_pchData;
    m_pchData = text;
    m_nLength = length;
    m_nCapacity = length + 1;
}

CString& CString::operator+=(const CString& other)
{
    Append(other.m_pchData, other.m_nLength);
    return *this;
}

CString& CString::operator+=(const char* text)
{
    int length = TextLength(text);
    if (length > 0) {
        Append(text, length);
    }
    return *this;
}

CString& CString::operator+=(char c)
{
    if (c != '\0') {
        Append(&c, 1);
    }
    return *this;
}

int CString::Compare(const char* text) const noexcept
{
    return std::strcmp(GetString(), text != nullptr ? text : kEmpty);
}

// Replaces the content with length characters of text; text may point into this string.
// On allocation failure the string is unchanged.
void CString::Assign(const char* text, int length)
{
    if (length <= 0) {
        Empty();
        return;
    }
    // Strictly less leaves room for the NUL: capacity 6 takes at most 5 characters. An empty
    // string has capacity 0 and so never gets here with a null buffer.
    if (length < m_nCapacity) {
        std::memmove(m_pchData, text, static_cast<std::size_t>(length));
        m_pchData[length] = '\0';
        m_nLength = length;
        return;
    }
    char* data = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
    if (data == nullptr) {
        return;
    }
    // The copy comes before the delete[] because text may lie in the old buffer.
    std::memcpy(data, text, static_cast<std::size_t>(length));
    data[length] = '\0';
    delete[] m_pchData;
    m_pchData = data;
    m_nLength = length;
    m_nCapacity = length + 1;
}

// Appends length characters of text; text may point into this string. Grows geometrically so
// that appending one character at a time stays linear. On allocation failure (or a length that
// would not fit an int) the string is unchanged.
void CString::Append(const char* text, int length)
{
    if (length <= 0) {
        return;
    }
    // Subtracting from the limit avoids the signed overflow that m_nLength + length could cause.
    if (length > INT_MAX - 1 - m_nLength) {
        return;
    }
    int total = m_nLength + length;
    if (total < m_nCapacity) {
        std::memmove(m_pchData + m_nLength, text, static_cast<std::size_t>(length));
        m_pchData[total] = '\0';
        m_nLength = total;
        return;
    }
    // The sums use long long because doubling an int capacity can overflow. Adding single
    // characters to an empty string gives capacity 2, then 4 at the second character and 8 at the
    // fourth.
    long long wanted = static_cast<long long>(total) + 1;
    long long grown = static_cast<long long>(m_nCapacity) * 2;
    long long capacity = grown > wanted ? grown : wanted;
    if (capacity > INT_MAX) {
        // The cap still leaves enough room, as total is at most INT_MAX - 1 and wanted therefore
        // at most INT_MAX.
        capacity = INT_MAX;
    }
    char* data = new (std::nothrow) char[static_cast<std::size_t>(capacity)];
    if (data == nullptr) {
        return;
    }
    // An empty string may have a null m_pchData, which must not be handed to memcpy.
    if (m_nLength > 0) {
        std::memcpy(data, m_pchData, static_cast<std::size_t>(m_nLength));
    }
    std::memcpy(data + m_nLength, text, static_cast<std::size_t>(length));
    data[total] = '\0';
    delete[] m_pchData;
    m_pchData = data;
    m_nLength = total;
    m_nCapacity = static_cast<int>(capacity);
}

CString operator+(const CString& a, const CString& b)
{
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, const char* b)
{
    CString result(a);
    result += b;
    return result;
}

CString operator+(const char* a, const CString& b)
{
    // The conversion turns a null a into an empty string, so the result is then just b.
    CString result(a);
    result += b;
    return result;
}

bool operator==(const CString& a, const CString& b) noexcept
{
    // Comparing lengths first settles most unequal pairs without reading the characters.
    return a.GetLength() == b.GetLength() && a.Compare(b.GetString()) == 0;
}

bool operator==(const CString& a, const char* b) noexcept { return a.Compare(b) == 0; }

bool operator!=(const CString& a, const CString& b) noexcept { return !(a == b); }

bool operator!=(const CString& a, const char* b) noexcept { return !(a == b); }

bool operator<(const CString& a, const CString& b) noexcept { return a.Compare(b.GetString()) < 0; }
