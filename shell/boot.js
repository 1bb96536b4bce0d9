// boot page script
