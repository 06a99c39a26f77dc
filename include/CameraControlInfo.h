// CCameraControlInfo: the settings record with which a host tells a controller which camera
// to open and how large to make its buffers.
#pragma once

#include "CameraControlExport.h"
#include "NarrowString.h"

// A plain value type, copied member-wise. Connect reads m_nCameraNo, m_strConfigFile,
// m_nServerIndex, m_nResourceIndex, m_nBufferCount and m_nFrameCount; the other fields are
// carried for other back ends and never read here. No value is checked.
// Threads: a value type; one thread at a time uses a record, distinct records are independent.
class CAMCTL_API CCameraControlInfo {
public:
    CCameraControlInfo();   // camera number 0, every other field at its default (see Reset)
    ~CCameraControlInfo();  // Reset, then the strings are released
    CCameraControlInfo(const CCameraControlInfo&) = default;
    CCameraControlInfo& operator=(const CCameraControlInfo&) = default;

    // Every field but m_nCameraNo back to its default: strings "", server and resource -1, the
    // doubles 1.0, every other int 0.
    void Reset();

    int m_nCameraNo;  // camera number; names the block ("Sapera_%02d")
    CString m_strAux1;
    int m_nAux1;
    CString m_strConfigFile;  // acquisition configuration file, read by the frame-grabber library
    int m_nAux2;
    int m_nServerIndex;    // frame-grabber server index (-1 by default)
    int m_nResourceIndex;  // acquisition resource index on that server (-1 by default)
    int m_nAux3;
    int m_nAux4;
    int m_nAux5;
    int m_nBufferCount;  // buffers of the grabber buffer object
    int m_nFrameCount;   // frame slots in the shared ring
    int m_nAux6;
    int m_nAux7;
    int m_nAux8;
    double m_dAux1;
    double m_dAux2;
    double m_dAux3;
    double m_dAux4;
    CString m_strAux2;
    CString m_strAux3;
    int m_nAux9;
};
