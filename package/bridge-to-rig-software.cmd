@echo off
rem Runs the bridge beside the game: rig-monitor receives the game's telemetry
rem on port 20790 and sends it on, in the Dash layout, to rig software on this
rem computer. docs\rig-software.md says which profile to pick and why.
rem Give the rig software's port as the first argument, or type it when asked,
rem and the full scale in g as the second, or type it (Enter: the default);
rem rig-monitor checks both.
setlocal EnableDelayedExpansion
cd /d "%~dp0"
set "port=%~1"
if "!port!"=="" set /p "port=Port your rig software listens on (its profile's settings show it): "
rem Spaces typed before or after the number are no part of it.
:leading
if "%port:~0,1%"==" " (
  set "port=%port:~1%"
  goto leading
)
:trailing
if "%port:~-1%"==" " (
  set "port=%port:~0,-1%"
  goto trailing
)
if "!port!"=="" (
  echo No port was given: run this again and type the number that your rig software's profile listens on, such as 5300.
  pause
  exit /b 2
)
set "scale=%~2"
if "!scale!"=="" set /p "scale=Full scale in g, as the live view advises (Enter: the default, 1): "
rem Spaces typed around it are no part of it either.
:scale_leading
if defined scale if "!scale:~0,1!"==" " (
  set "scale=!scale:~1!"
  goto scale_leading
)
:scale_trailing
if defined scale if "!scale:~-1!"==" " (
  set "scale=!scale:~0,-1!"
  goto scale_trailing
)
set "scale_option="
if not "!scale!"=="" set "scale_option=--bridge-g !scale!"
bin\rig-monitor.exe --web --forward "dash:127.0.0.1:!port!" !scale_option!
set status=!errorlevel!
rem Keeps the window open, also after Ctrl-C (answer N to "Terminate batch
rem job?"), so that the summary or the reason it stopped can be read.
pause
exit /b !status!
