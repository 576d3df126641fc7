# comments only

   
