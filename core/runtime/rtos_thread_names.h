// The names of the core library's worker threads, one per thread kind. Each thread's
// entry function passes its name to quil_rtos_thread_set_name first thing.
#pragma once

#include <cstddef>

#define QUIL_THREAD_NAME_RTOS_TIMER "Vorna-RTOSTimer"  // timer thread and timer handler threads
#define QUIL_THREAD_NAME_MGMT_ENV "Vorna-MgmtEnv"
#define QUIL_THREAD_NAME_ENV_MON "Vorna-EnvMon"
#define QUIL_THREAD_NAME_MGMT_SYS "Vorna-MgmtSys"
#define QUIL_THREAD_NAME_MGMT_SESS "Vorna-MgmtSess"
#define QUIL_THREAD_NAME_MGMT_TRACE_ROUTE "Vorna-MgmtTraceRoute"
#define QUIL_THREAD_NAME_MGMT_STATS "Vorna-MgmtStats"
#define QUIL_THREAD_NAME_SOCKET "Vorna-Socket"
#define QUIL_THREAD_NAME_SCDAT_HNDLR "Vorna-SCDATHndlr"
#define QUIL_THREAD_NAME_MGMT_SSIG "Vorna-MgmtSSIG"
#define QUIL_THREAD_NAME_DATA_HNDLR "Vorna-DataHndlr"
#define QUIL_THREAD_NAME_DATA_TX "Vorna-DataTx"
#define QUIL_THREAD_NAME_VGMAC_RX "Vorna-VGMACRx"
#define QUIL_THREAD_NAME_VGMAC_PKT_PROCR "Vorna-VGMACPktProcr"
#define QUIL_THREAD_NAME_VTIMER_HDLR "Vorna-VTimerHdlr"
#define QUIL_THREAD_NAME_MGMT_FCC "Vorna-MgmtFCC"
#define QUIL_THREAD_NAME_MGMT_HDC "Vorna-MgmtHDC"
#define QUIL_THREAD_NAME_MGMT_UFCC "Vorna-MgmtUFCC"
#define QUIL_THREAD_NAME_MGMT_UHDC "Vorna-MgmtUHDC"
#define QUIL_THREAD_NAME_MGMT_DDC "Vorna-MgmtDDC"
#define QUIL_THREAD_NAME_MGMT_DESK "Vorna-MgmtDesk"
#define QUIL_THREAD_NAME_MGMT_DESK_TOPO "Vorna-MgmtDeskTopoTh"
#define QUIL_THREAD_NAME_MGMT_VH "Vorna-MgmtVH"
#define QUIL_THREAD_NAME_MGMT_KMP "Vorna-MgmtKMP"
#define QUIL_THREAD_NAME_MGMT_IMG "Vorna-MgmtImg"
#define QUIL_THREAD_NAME_GEN1_DEC "Vorna-Gen1Dec"
#define QUIL_THREAD_NAME_MGMT_HDA "Vorna-MgmtHDA"
#define QUIL_THREAD_NAME_MGMT_USB "Vorna-MgmtUSB"
#define QUIL_THREAD_NAME_URBOIP_SM "Vorna-URBoIP-SM"
#define QUIL_THREAD_NAME_HOIP_CNTLR "Vorna-HoIPCntlr"
#define QUIL_THREAD_NAME_MGMT_VCHAN "Vorna-MgmtVChan"
#define QUIL_THREAD_NAME_VCHAN_WORKER "Vorna-VChanWorker"
#define QUIL_THREAD_NAME_VCHAN_TX "Vorna-VChanTx"
#define QUIL_THREAD_NAME_VCHAN_UTX "Vorna-VChanUTx"
#define QUIL_THREAD_NAME_VCHAN_URX "Vorna-VChanURx"
#define QUIL_THREAD_NAME_VCHAN_TRANS "Vorna-VChanTrans"

// Every name above, in this order.
extern const char* const quil_rtos_thread_names[];
extern const size_t quil_rtos_thread_name_count;
