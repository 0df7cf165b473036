@echo off
rem Runs the bridge beside the game: rig-monitor receives the game's telemetry
rem on port 20790 and sends it on, in the Dash layout, to rig software on this
rem computer. docs\rig-software.md says which profile to pick and why.
rem rig-monitor itself asks for the rig software's port and the full scale and
rem checks them: nothing typed passes through this script.
setlocal
cd /d "%~dp0"
bin\rig-monitor.exe --web --ask
set status=%errorlevel%
rem Keeps the window open, also after Ctrl-C (answer N to "Terminate batch
rem job?"), so that the summary or the reason it stopped can be read.
pause
exit /b %status%
