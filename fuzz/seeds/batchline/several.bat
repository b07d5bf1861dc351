dir C:\*.exe /B>>out.txt
dir d:\ /sdir e:\a?c.*

  	 
