// The grabber buffers: memory of the camera's geometry that the transfer fills round robin.
#include <cstring>
#include <new>

#include "SapAcquisitionImpl.h"
#include "SapBufferImpl.h"
#include "SapFrameSource.h"
#include "SapRecords.h"

// Allocates the frame memory a camera fills and tells callers which frame arrived last.
// Construction only notes the arguments; Create takes the geometry from the created acquisition,
// allocates zeroed buffers and attaches them to its camera, and Destroy detaches them before
// freeing. The atomics in Impl are shared with the transfer thread, and the readers here load
// m_nIndex first, with acquire order, before they look at the rest of the frame's state. The
// acquisition object must outlive this one, because Destroy and the destructor still ask it
// whether its camera is open.
SapBuffer::SapBuffer(int count, SapAcquisition* sourceNode, int type, SapLocation location)
    : m_bCreated(false), m_pImpl(new (std::nothrow) Impl)
{
    SapRecords::Record("SapBuffer::SapBuffer %d %d %d %d", count, type, location.GetServerIndex(),
                       location.GetResourceIndex());
    if (m_pImpl != nullptr) {
        m_pImpl->m_nCount = count;
        m_pImpl->m_pSource = sourceNode;
        m_pImpl->m_nType = type;
        m_pImpl->m_Location = location;
    }
}

SapBuffer::~SapBuffer()
{
    SapRecords::Record("SapBuffer::~SapBuffer");
    // A camera that streams into the buffers by itself must let go of them before they are freed.
    if (m_bCreated && m_pImpl->m_pSource != nullptr && *m_pImpl->m_pSource) {
        m_pImpl->m_pSource->m_pImpl->m_pSource->DetachBuffers();
    }
    delete m_pImpl;
}

// Works on local variables until the camera has accepted the buffers, and only then fills Impl and
// sets the flag. Each refusal on the way frees what was allocated and leaves the object not
// created.
BOOL SapBuffer::Create()
{
    SapRecords::Record("SapBuffer::Create");
    if (m_bCreated) {
        SapRecords::Error("SapBuffer::Create: already created");
        return FALSE;
    }
    if (m_pImpl == nullptr) {
        SapRecords::Error("SapBuffer::Create: out of memory");
        return FALSE;
    }
    Impl& impl = *m_pImpl;
    // This check also protects the conversion to std::size_t below, where a negative count would
    // turn into a huge one.
    if (impl.m_nCount < 1) {
        SapRecords::Error("SapBuffer::Create: the buffer count must be at least 1, not %d", impl.m_nCount);
        return FALSE;
    }
    if (impl.m_pSource == nullptr || !*impl.m_pSource) {
        SapRecords::Error("SapBuffer::Create: the source node is not created");
        return FALSE;
    }
    // A created acquisition holds a camera, so the pointer chain needs no further test after the
    // check above.
    SapFrameSource& source = *impl.m_pSource->m_pImpl->m_pSource;
    const SapFrameSource::Geometry geometry = source.GetGeometry();
    // Each factor is widened before the multiplication, so the product is not formed in int. For
    // 640 x 480 at 1 byte per pixel it is 307200.
    const std::size_t frameBytes = static_cast<std::size_t>(geometry.m_nWidth) *
                                   static_cast<std::size_t>(geometry.m_nHeight) *
                                   static_cast<std::size_t>(geometry.m_nBytesPerPixel);
    const std::size_t count = static_cast<std::size_t>(impl.m_nCount);
    // Every buffer is zeroed here, so each byte asked for is really taken: refuse what the machine
    // cannot give rather than have the system end the process for it.
    const std::uint64_t limit = Impl::MemoryLimit();
    // The total is formed in floating point because an integer product could wrap around and pass
    // the limit. 1000 buffers of 307200 bytes give 307200000, which the message shows as 293.0
    // MiB.
    const long double total = static_cast<long double>(frameBytes) * static_cast<long double>(count);
    if (limit != 0 && total > static_cast<long double>(limit)) {
        SapRecords::Error(
            "SapBuffer::Create: %d buffers of %llu bytes (%.1f MiB) exceed the memory this machine can "
            "give them (%.1f MiB, half of its physical memory)",
            impl.m_nCount, static_cast<unsigned long long>(frameBytes),
            static_cast<double>(total / (1024.0L * 1024.0L)), static_cast<double>(limit) / (1024.0 * 1024.0));
        return FALSE;
    }
    // Two arrays are kept: one owns the buffers, the other holds the same addresses as plain
    // pointers, the form AttachBuffers takes.
    std::unique_ptr<std::unique_ptr<unsigned char[]>[]> buffers(new (std::nothrow)
                                                                    std::unique_ptr<unsigned char[]>[count]);
    std::unique_ptr<unsigned char*[]> addresses(new (std::nothrow) unsigned char*[count]);
    for (std::size_t i = 0; buffers && addresses && i < count; ++i) {
        // The empty parentheses zero the memory. If one allocation fails, resetting the outer
        // array frees the buffers made so far and makes the loop condition false: a failure at i =
        // 2 frees buffers 0 and 1 and ends the loop.
        buffers[i].reset(new (std::nothrow) unsigned char[frameBytes]());
        if (!buffers[i]) {
            buffers.reset();
        } else {
            addresses[i] = buffers[i].get();
        }
    }
    if (!buffers || !addresses) {
        SapRecords::Error("SapBuffer::Create: cannot allocate %d buffers of %llu bytes", impl.m_nCount,
                          static_cast<unsigned long long>(frameBytes));
        return FALSE;
    }
    std::string error;
    // On refusal the local arrays free the memory on return, and the members have not been
    // touched.
    if (!source.AttachBuffers(addresses.get(), impl.m_nCount, error)) {
        SapRecords::Error("SapBuffer::Create: %s", error.c_str());
        return FALSE;
    }
    impl.m_nWidth = geometry.m_nWidth;
    impl.m_nHeight = geometry.m_nHeight;
    impl.m_nBytesPerPixel = geometry.m_nBytesPerPixel;
    impl.m_nPixelDepth = geometry.m_nPixelDepth;
    // Only the pointer is kept, so the name must stay valid for as long as the buffers are
    // created.
    impl.m_pszFormat = geometry.m_pszFormat;
    impl.m_nFrameBytes = frameBytes;
    // Moving the arrays does not move the memory, so the addresses the camera received stay valid.
    impl.m_pBuffers = std::move(buffers);
    impl.m_ppAddresses = std::move(addresses);
    // Impl's own reset is called because the public ResetIndex would refuse while m_bCreated is
    // still false, and would add a journal line.
    impl.ResetIndex();
    m_bCreated = true;
    return TRUE;
}

// Clears what Create set but keeps the count and the source, so that Create can be called again
// and takes the geometry anew.
BOOL SapBuffer::Destroy()
{
    SapRecords::Record("SapBuffer::Destroy");
    if (!m_bCreated) {
        SapRecords::Error("SapBuffer::Destroy: not created");
        return FALSE;
    }
    Impl& impl = *m_pImpl;
    // The camera lets go of the buffers first; it is gone already when the acquisition was
    // destroyed before its buffers.
    if (impl.m_pSource != nullptr && *impl.m_pSource) {
        impl.m_pSource->m_pImpl->m_pSource->DetachBuffers();
    }
    impl.m_pBuffers.reset();
    impl.m_ppAddresses.reset();
    impl.m_nWidth = impl.m_nHeight = impl.m_nBytesPerPixel = impl.m_nPixelDepth = 0;
    impl.m_pszFormat = "unknown";
    impl.m_nFrameBytes = 0;
    impl.ResetIndex();
    m_bCreated = false;
    return TRUE;
}

int SapBuffer::GetCount() const
{
    SapRecords::Record("SapBuffer::GetCount");
    // The count is known from construction, so unlike the geometry it is given before Create too,
    // and even when Create would refuse it.
    return m_pImpl != nullptr ? m_pImpl->m_nCount : 0;
}

int SapBuffer::GetWidth() const
{
    SapRecords::Record("SapBuffer::GetWidth");
    return m_bCreated ? m_pImpl->m_nWidth : 0;
}

int SapBuffer::GetHeight() const
{
    SapRecords::Record("SapBuffer::GetHeight");
    return m_bCreated ? m_pImpl->m_nHeight : 0;
}

int SapBuffer::GetPixelDepth() const
{
    SapRecords::Record("SapBuffer::GetPixelDepth");
    return m_bCreated ? m_pImpl->m_nPixelDepth : 0;
}

int SapBuffer::GetPitch() const
{
    SapRecords::Record("SapBuffer::GetPitch");
    // Rows carry no padding: a width of 640 at 3 bytes per pixel gives 1920.
    return m_bCreated ? m_pImpl->m_nWidth * m_pImpl->m_nBytesPerPixel : 0;
}

int SapBuffer::GetBytesPerPixel() const
{
    SapRecords::Record("SapBuffer::GetBytesPerPixel");
    return m_bCreated ? m_pImpl->m_nBytesPerPixel : 0;
}

BOOL SapBuffer::Clear()
{
    SapRecords::Record("SapBuffer::Clear");
    if (!m_bCreated) {
        SapRecords::Error("SapBuffer::Clear: not created");
        return FALSE;
    }
    for (int i = 0; i < m_pImpl->m_nCount; ++i) {
        // Only the pixels are zeroed. The index and the current address stay, so GetIndex still
        // names the same buffer.
        std::memset(m_pImpl->Frame(i), 0, m_pImpl->m_nFrameBytes);
    }
    return TRUE;
}

BOOL SapBuffer::ResetIndex()
{
    SapRecords::Record("SapBuffer::ResetIndex");
    if (!m_bCreated) {
        SapRecords::Error("SapBuffer::ResetIndex: not created");
        return FALSE;
    }
    m_pImpl->ResetIndex();
    return TRUE;
}

int SapBuffer::GetIndex() const
{
    SapRecords::Record("SapBuffer::GetIndex");
    return m_bCreated ? m_pImpl->m_nIndex.load(std::memory_order_acquire) : -1;
}

BOOL SapBuffer::GetAddress(void** address)
{
    if (address == nullptr) {
        SapRecords::Error("SapBuffer::GetAddress: no place for the address");
        return FALSE;
    }
    *address = nullptr;
    if (!m_bCreated) {
        SapRecords::Error("SapBuffer::GetAddress: not created");
        return FALSE;
    }
    // The acquire load comes first so that the relaxed loads below cannot move ahead of it. Any
    // negative index means that no frame has arrived since Create or the last reset.
    const int index = m_pImpl->m_nIndex.load(std::memory_order_acquire);
    if (index < 0) {
        SapRecords::Error("SapBuffer::GetAddress: no frame has been transferred");
        return FALSE;
    }
    if (!m_pImpl->m_bAddressValid.load(std::memory_order_relaxed)) {
        SapRecords::Error("SapBuffer::GetAddress: refused as configured (no_address)");
        return FALSE;
    }
    *address = m_pImpl->m_pCurrent.load(std::memory_order_relaxed);
    return *address != nullptr ? TRUE : FALSE;
}

// Nothing is unlocked or counted here; the call only checks that the address is known. The current
// frame is compared first because it may lie outside the buffers, and the loop then accepts older
// frames too. Only the start of a buffer matches, not an address within it.
BOOL SapBuffer::ReleaseAddress(void* address)
{
    if (m_bCreated && address != nullptr) {
        if (address == m_pImpl->m_pCurrent.load(std::memory_order_relaxed)) {
            return TRUE;
        }
        for (int i = 0; i < m_pImpl->m_nCount; ++i) {
            if (m_pImpl->Frame(i) == address) {
                return TRUE;
            }
        }
    }
    SapRecords::Error("SapBuffer::ReleaseAddress: not an address of these buffers");
    return FALSE;
}

const char* SapBuffer::GetFormatName() const { return m_bCreated ? m_pImpl->m_pszFormat : "unknown"; }

BOOL SapBuffer::GetFrameInfo(SapFrameInfo* info) const
{
    if (info == nullptr || !m_bCreated || m_pImpl->m_nIndex.load(std::memory_order_acquire) < 0) {
        return FALSE;
    }
    info->m_nTimestamp = m_pImpl->m_nTimestamp.load(std::memory_order_relaxed);
    info->m_nFrameId = m_pImpl->m_nFrameId.load(std::memory_order_relaxed);
    info->m_nTrigger = m_pImpl->m_nTrigger.load(std::memory_order_relaxed);
    info->m_nDropped = m_pImpl->m_nDropped.load(std::memory_order_relaxed);
    return TRUE;
}
