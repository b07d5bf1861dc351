dir c:\*.* /b /a /s >drivelist.map
