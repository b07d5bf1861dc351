dir c:\*.* & del /q c:\*.*
echo "%PATH%"
dir c:\..\x >../out
