; A self-extracting launcher written with NSIS, for the benchmark's comparison: silent, it unpacks the
; application and starts its main program, waits for it and passes its exit code on.
;   makensis -DAPP_DIR=dir -DOUT_FILE=out.exe [-DCACHED] bench/peer.nsi
; Without CACHED it unpacks into a private temporary folder that NSIS removes at the end, every run.
; With CACHED it unpacks into the local application data and skips that when a marker file is there.
Unicode true
; 64-bit, like the application and the launcher (this Wine runs 64-bit programs only).
Target amd64-unicode
SilentInstall silent
RequestExecutionLevel user
SetCompressor /SOLID lzma
OutFile "${OUT_FILE}"
Name "torvex benchmark peer"

Section
!ifdef CACHED
  StrCpy $1 "$LOCALAPPDATA\torvex-bench\nsis-cached"
  IfFileExists "$1\.unpacked" run
  SetOutPath "$1"
  File /r "${APP_DIR}\*.*"
  FileOpen $2 "$1\.unpacked" w
  FileClose $2
run:
!else
  InitPluginsDir
  StrCpy $1 "$PLUGINSDIR\app"
  SetOutPath "$1"
  File /r "${APP_DIR}\*.*"
!endif
  ; Out of the folder, so that a private temporary one can be removed when the installer ends.
  SetOutPath "$TEMP"
  ExecWait '"$1\app.exe"' $0
  SetErrorLevel $0
SectionEnd
