// My tasks and the workspaces with their packages.
export { Tasks } from '../screens/work/Tasks';
export { Workspace } from '../screens/work/Workspace';
export { Workspaces } from '../screens/work/Workspaces';
