// The few OS/2 session, process, timer and keyboard calls the supervisor
// uses, declared in our own words. The supervisor calls only these; the
// build links either the Linux implementation (the modules in the folders
// beside this file) or the fake that the supervisor's unit tests use.
//
// Every call returns an APIRET: 0 is success, anything else a failure code.
// On Linux the failure codes are errno values.
#ifndef KELDRUNE_PLATFORM_OS2_H_
#define KELDRUNE_PLATFORM_OS2_H_

#include <cstdint>

typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef ULONG APIRET;
typedef ULONG PID;
typedef USHORT HKBD;
typedef char* PSZ;
typedef BYTE* PBYTE;

const APIRET NO_ERROR = 0;

// ---- Session Manager -------------------------------------------------------

// The record handed to DosStartSession. Text fields point at storage that
// must outlive the call; none of it is copied into the record. The Linux
// implementation reads three fields: PgmName and PgmInputs (what to run and
// with what arguments) and PgmTitle (the name of the child's window, when
// it gets one). The others keep the record whole and are not read.
// clang-format off
struct STARTDATA {
  USHORT Length;        // length of the record as the caller fills it
  USHORT Related;       // 1: a child session related to the caller's
  USHORT FgBg;          // 1: start in the background
  USHORT TraceOpt;      // 0: no tracing
  PSZ PgmTitle;         // window-list title
  PSZ PgmName;          // program to run; "" runs the command processor
  PBYTE PgmInputs;      // argument text, as one string
  PBYTE TermQ;          // termination queue name, or null for none
  PBYTE Environment;    // environment block, or null
  USHORT InheritOpt;    // 0: inherit the shell's environment
  USHORT SessionType;   // 0: chosen from the program
  PSZ IconFile;         // icon file, or null
  ULONG PgmHandle;      // program-list handle, 0 for none
  USHORT PgmControl;    // 2: a windowed session starts maximised
  USHORT InitXPos;
  USHORT InitYPos;
  USHORT InitXSize;
  USHORT InitYSize;
  USHORT Reserved;
  PSZ ObjectBuffer;     // where the name of a failing object may be put
  ULONG ObjectBuffLen;  // size of ObjectBuffer
};
// clang-format on

// Starts STARTDATA's program in a new session. On success *session_id and
// *process_id name the session and the process started in it, and the
// process has exec'd the program. On failure nothing is left running.
APIRET DosStartSession(STARTDATA* start_data, ULONG* session_id,
                       PID* process_id);

// ---- Control Program -------------------------------------------------------

// Suspends the calling thread for at least `milliseconds`.
APIRET DosSleep(ULONG milliseconds);

const ULONG DKP_PROCESSTREE = 0;  // the process and all its descendants
const ULONG DKP_PROCESS = 1;      // the one process

// Ends a process started by DosStartSession, or its whole tree.
APIRET DosKillProcess(ULONG action, PID process_id);

// ---- Keyboard subsystem ----------------------------------------------------

// One keystroke.
struct KBDKEYINFO {
  UCHAR chChar;     // character code; 0 or 224 for a two-code key
  UCHAR chScan;     // PC scan code
  UCHAR fbStatus;   // KBDTRF_* bits
  UCHAR bNlsShift;  // unused, 0
  USHORT fsState;   // shift state, unused, 0
  ULONG time;       // time stamp in milliseconds
};

const UCHAR KBDTRF_FINAL_CHAR_IN = 0x40;  // a complete character is there
const UCHAR KBDTRF_EXTENDED_CODE = 0x02;  // an extended (two-code) key

const USHORT IO_WAIT = 0;    // KbdCharIn waits for a key
const USHORT IO_NOWAIT = 1;  // KbdCharIn returns at once

// Looks at the next keystroke of the caller's own console without removing
// it. fbStatus has KBDTRF_FINAL_CHAR_IN set when one is waiting.
APIRET KbdPeek(KBDKEYINFO* key, HKBD keyboard);

// Removes the next keystroke and fills *key; with IO_WAIT waits for one.
APIRET KbdCharIn(KBDKEYINFO* key, USHORT wait, HKBD keyboard);

#endif  // KELDRUNE_PLATFORM_OS2_H_
