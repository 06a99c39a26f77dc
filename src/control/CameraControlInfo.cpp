// CCameraControlInfo: construction, reset and destruction of the connection settings record.
#include "CameraControlInfo.h"

CCameraControlInfo::CCameraControlInfo() : m_nCameraNo(0) { Reset(); }

CCameraControlInfo::~CCameraControlInfo()
{
    // The strings are then released by their own destructors, last declared first.
    Reset();
}

void CCameraControlInfo::Reset()
{
    m_strAux1.Empty();
    m_nAux1 = 0;
    m_strConfigFile.Empty();
    m_nAux2 = 0;
    m_nServerIndex = -1;
    m_nResourceIndex = -1;
    m_nAux3 = 0;
    m_nAux4 = 0;
    m_nAux5 = 0;
    m_nBufferCount = 0;
    m_nFrameCount = 0;
    m_nAux6 = 0;
    m_nAux7 = 0;
    m_nAux8 = 0;
    m_dAux1 = 1.0;
    m_dAux2 = 1.0;
    m_dAux3 = 1.0;
    m_dAux4 = 1.0;
    m_strAux2.Empty();
    m_strAux3.Empty();
    m_nAux9 = 0;
}
