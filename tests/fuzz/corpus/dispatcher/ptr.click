{"t":"ptr.click","b":"right","n":2}
