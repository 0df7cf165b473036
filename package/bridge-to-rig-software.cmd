@echo off
rem Runs the bridge beside the game: rig-monitor receives the game's telemetry
rem on port 20790 and sends it on, in the Dash layout, to rig software on this
rem computer. docs\rig-software.md says which profile to pick and why.
rem Give the rig software's port as the argument, or type it when asked;
rem rig-monitor checks it.
setlocal EnableDelayedExpansion
cd /d "%~dp0"
set "port=%~1"
if "!port!"=="" set /p "port=Port your rig software listens on (its profile's settings show it): "
bin\rig-monitor.exe --web --forward "dash:127.0.0.1:!port!"
set status=!errorlevel!
rem Keeps the window open to show why it stopped.
if not "!status!"=="0" pause
exit /b !status!
