{"t":"dl.ack","id":12,"seq":0}
