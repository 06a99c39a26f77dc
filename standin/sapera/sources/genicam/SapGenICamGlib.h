// What the GenICam source takes from Aravis's GLib calls: a GError that frees itself, a string
// array taken over, and a list of names for a message.
#pragma once

#include <arv.h>

#include <string>
#include <vector>

// A GError that frees itself. Threads: the one that holds it.
class CArvError {
public:
    CArvError() = default;
    ~CArvError() { Clear(); }
    CArvError(const CArvError&) = delete;
    CArvError& operator=(const CArvError&) = delete;

    GError** Out()
    {
        Clear();
        return &m_pError;
    }
    explicit operator bool() const { return m_pError != nullptr; }
    std::string Message() const
    {
        return m_pError != nullptr && m_pError->message != nullptr ? m_pError->message : "no reason given";
    }

private:
    void Clear()
    {
        if (m_pError != nullptr) {
            g_error_free(m_pError);
            m_pError = nullptr;
        }
    }
    GError* m_pError = nullptr;
};

// The count strings of values, an array Aravis allocated (null: none), which is freed; a null
// string is taken as empty. May throw std::bad_alloc (values is freed all the same).
inline std::vector<std::string> TakeArvStrings(const char** values, guint count)
{
    std::vector<std::string> strings;
    if (values == nullptr) {
        return strings;
    }
    try {
        for (guint i = 0; i < count; ++i) {
            strings.emplace_back(values[i] != nullptr ? values[i] : "");
        }
    } catch (...) {
        g_free(static_cast<void*>(values));
        throw;
    }
    g_free(static_cast<void*>(values));
    return strings;
}

// "a, b, c", or "none" for no items.
inline std::string JoinNames(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += text.empty() ? "" : ", ";
        text += item;
    }
    return text.empty() ? "none" : text;
}
