@echo off
rem Runs the bridge beside the game: rig-monitor receives the game's telemetry
rem on port 20790 and sends it on, in the Dash layout, to rig software on this
rem computer. docs\rig-software.md says which profile to pick and why.
rem Give the rig software's port as the argument, or type it when asked.
setlocal EnableDelayedExpansion
cd /d "%~dp0"
set "port=%~1"
if "!port!"=="" set /p "port=Port your rig software listens on (its profile's settings show it): "
echo(!port!| findstr /r /x "[0-9][0-9]*" >nul
if errorlevel 1 (
    echo "!port!" is not a port number.
    pause
    exit /b 2
)
bin\rig-monitor.exe --web --forward "dash:127.0.0.1:!port!"
if errorlevel 1 pause
