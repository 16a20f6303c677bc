{"t":"run","id":36,"steps":[{"cmd":"c_aaaaaaaa"}]}
