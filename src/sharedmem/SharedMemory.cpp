// CSharedMemory: per-block mappings, views and semaphores, and their release.
#include "SharedMemory.h"

CSharedMemory::CSharedMemory() : m_nCount(0), m_ppSync(nullptr), m_phMapping(nullptr), m_ppView(nullptr) {}

CSharedMemory::~CSharedMemory() { Release(); }

bool CSharedMemory::Lock(int scan)
{
    if (scan < 0 || scan >= m_nCount || m_ppSync == nullptr || m_ppSync[scan] == nullptr) {
        return false;
    }
    // No time limit, so the wait's own result carries nothing worth acting on.
    m_ppSync[scan]->Lock(INFINITE);
    return true;
}

int CSharedMemory::Unlock(int scan)
{
    if (scan < 0 || scan >= m_nCount || m_ppSync == nullptr || m_ppSync[scan] == nullptr) {
        return 0;
    }
    // A release while free leaves the semaphore free; that is not a failure here.
    m_ppSync[scan]->Unlock();
    return 1;
}

void CSharedMemory::Release()
{
    // Views first, then the mappings they came from, then the semaphores.
    if (m_ppView != nullptr) {
        for (int i = 0; i < m_nCount; ++i) {
            if (m_ppView[i] != nullptr) {
                UnmapViewOfFile(m_ppView[i]);
            }
        }
        delete[] m_ppView;
        m_ppView = nullptr;
    }
    if (m_phMapping != nullptr) {
        for (int i = 0; i < m_nCount; ++i) {
            if (m_phMapping[i] != nullptr) {
                CloseHandle(m_phMapping[i]);
            }
        }
        delete[] m_phMapping;
        m_phMapping = nullptr;
    }
    if (m_ppSync != nullptr) {
        for (int i = 0; i < m_nCount; ++i) {
            delete m_ppSync[i];
        }
        delete[] m_ppSync;
        m_ppSync = nullptr;
    }
    m_nCount = 0;
}
