"""Line 1 of pibench-mpi on 16 ranks, as the real build prints it under
Open MPI's mpirun (teams as asked, OMP_DYNAMIC=false). The MPI end-to-end
test holds the real build to it, and the SMPI test the simulated one: the
same steps and ranks must give the same estimate under either MPI.

134217757 and 200000033 steps print ...589 as one block (pibench on one
thread) and ...590 as 16; 7 steps leave 9 ranks without a step.
"""

RANKS = 16

LINE_ONE = {
    ("7", "1"): "The value of PI is  3.143293317527",
    ("1000003", "2"): "The value of PI is  3.141592653590",
    ("134217757", "1"): "The value of PI is  3.141592653590",
    ("200000033", "2"): "The value of PI is  3.141592653590",
    ("-5", "1"): "The value of PI is -0.000000000000",
    ("0", "1"): "The value of PI is            -nan",
}
